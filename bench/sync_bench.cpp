// The database engine at full scale: extraction, clean-up, merge and write
// of a device's synchronisations in a row on one copy of a generated
// handheld database (the first, two more with the same catalogue, one with
// 1% of the goods changed), by the full clean-up and rebuild and by the
// difference (the least of three runs, each on the copy as the round found
// it), each beside the time SQLite needs to insert the rows the
// rebuild writes through bare prepared statements (the floor, the least of
// three runs), and the process's peak memory.
//
//   bench_sync [work folder]   (default: a fresh folder under /tmp)
#include "core/json_text.h"
#include "core/log.h"
#include "core/thread.h"
#include "sync/dbo.h"
#include "sync/held_catalogue.h"
#include "sync/merge.h"
#include "sync/orders_out.h"
#include "support/handheld_gen.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>
#ifdef HS_ALLOCATOR_MIMALLOC
#include <mimalloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using hs::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t DENOMINATOR = 1000;  // precision 3
constexpr int FLOOR_RUNS = 3;
// The difference's runs of a round, each on the copy as the round found
// it: the least of them is set against the least floor, as a single run
// of about 0.1 s moved by a third from run to run.
constexpr int DIFFERENCE_RUNS = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory since the last reset_peak(), in MiB.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Memory freed by the previous run goes back to the system first, so each
// run's peak is its own.
void reset_peak() {
#ifdef HS_ALLOCATOR_MIMALLOC
  mi_collect(true);
#endif
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The console (standard output, where the goods line goes whole, through
// C's stream as well as C++'s) sent nowhere while it lives: each line is
// tens of megabytes, and what the terminal or a file takes to swallow it
// would be timed with the synchronisation.
class QuietConsole {
 public:
  QuietConsole() : console_(std::cout.rdbuf(&sink_)) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int nowhere = open("/dev/null", O_WRONLY);
    if (nowhere >= 0) {
      dup2(nowhere, STDOUT_FILENO);
      close(nowhere);
    }
  }
  ~QuietConsole() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    std::cout.rdbuf(console_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  NullBuffer sink_;
  std::streambuf* console_;
  int saved_ = -1;
};

struct Incoming {
  json goods, orders, users, cells;
};

Incoming load(const fs::path& dir) {
  return {hs::parse_json(slurp(dir / "goods.json")), hs::parse_json(slurp(dir / "orders_in.json")),
          hs::parse_json(slurp(dir / "users.json")), hs::parse_json(slurp(dir / "cells.json"))};
}

struct SyncFigures {
  double extract = 0, prepare = 0, build = 0, write = 0;
  double peak = 0;  // MiB, the incoming data included
  std::size_t orders_out = 0;
  // The goods map the catalogue rows of `sets` view: kept past the write
  // only where the floors are measured on those rows afterwards.
  hs::GoodsMap goods;
  hs::RecordSets sets;
  bool incremental = false;
  hs::CatalogueWrites writes;
  std::size_t rows = 0;  // rows written
};

std::size_t rows_written(const SyncFigures& f);

// One synchronisation of `copy`, the clean-up run or planned; `cleaned`,
// when given, gets a copy of the file as the clean-up left it (outside the
// timed steps), for the second floor, and the rows are kept for the floors.
SyncFigures synchronise(const fs::path& copy, const fs::path& cleaned, Incoming in, bool incremental) {
  SyncFigures f;
  f.incremental = incremental;
  reset_peak();
  std::optional<QuietConsole> quiet(std::in_place);
  auto start = Clock::now();
  hs::DB db(copy);
  if (incremental) db.plan_clean_up();
  // As the server does with a goods file: the goods map is begun, and the
  // goods line made on a thread of its own, while the closed documents are
  // taken out.
  std::shared_ptr<const json> shared_goods(new json(std::move(in.goods)), [](const json* goods) {
    hs::release_in_parts(std::move(*const_cast<json*>(goods)));  // as the server's goods file goes
    delete goods;
  });
  std::future<std::shared_ptr<const hs::GoodsLine>> line = std::async(
      std::launch::async, [&shared_goods] { return std::make_shared<const hs::GoodsLine>(hs::goods_line(*shared_goods)); });
  std::future<hs::GoodsAhead> ahead = hs::goods_ahead(*shared_goods);
  json orders = hs::get_orders(db, DENOMINATOR, "item", {});
  f.orders_out = orders.size();
  f.extract = seconds_since(start);
  if (!cleaned.empty()) fs::copy_file(copy, cleaned, fs::copy_options::overwrite_existing);
  start = Clock::now();
  hs::MergeOptions options{false, true};
  // As the server does: the records let go while the rows are made, the
  // map and the rows that view it once written.
  db.barcodes();
  hs::GoodsAhead made = ahead.get();
  std::shared_ptr<const hs::GoodsLine> made_line = line.get();
  std::future<void> records_gone = std::async(std::launch::async, [records = std::move(shared_goods)]() mutable { records.reset(); });
  hs::GoodsMap goods = hs::prepare_goods(db, std::move(made.map), std::move(made_line), in.orders, options);
  f.prepare = seconds_since(start);
  start = Clock::now();
  f.sets = hs::build_db_records(db, goods, in.orders, in.users, in.cells, DENOMINATOR, options);
  records_gone.get();
  f.build = seconds_since(start);
  start = Clock::now();
  hs::write_database(db, f.sets);
  f.writes = db.catalogue_writes();
  f.rows = rows_written(f);
  if (cleaned.empty()) {
    f.sets = hs::RecordSets{};
    hs::release_in_parts(std::move(goods));
  }
  db.close();
  f.write = seconds_since(start);
  f.peak = peak_mib();
  f.goods = std::move(goods);
  quiet.reset();
  return f;
}

// The same rows through bare statements, one transaction per table, into
// an empty database of the same schema, or into `base` (the cleaned copy
// the synchronisation wrote into); values converted beforehand so only
// SQLite's work is timed.
struct Cell {
  int type;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_NULL
  std::int64_t i;
  double d;
  std::string s;
};

std::vector<std::vector<Cell>> plain_rows(const json& rows) {
  std::vector<std::vector<Cell>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<Cell> cells;
    for (const auto& v : row) {
      if (v.is_null()) cells.push_back({SQLITE_NULL, 0, 0, {}});
      else if (v.is_number_integer()) cells.push_back({SQLITE_INTEGER, v.get<std::int64_t>(), 0, {}});
      else if (v.is_number_float()) cells.push_back({SQLITE_FLOAT, 0, v.get<double>(), {}});
      else cells.push_back({SQLITE_TEXT, 0, 0, v.is_string() ? v.get<std::string>() : v.dump()});
    }
    out.push_back(std::move(cells));
  }
  return out;
}

double floor_seconds(const std::string& schema, const fs::path& base, const fs::path& target, const hs::RecordSets& sets) {
  fs::remove(target);
  if (!base.empty()) fs::copy_file(base, target);
  sqlite3* db = nullptr;
  // The same connection settings as DB's: no SQLite locking around calls,
  // no waiting for the disk, the rollback journal in memory, freed pages
  // left as they are.
  sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (base.empty()) sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; PRAGMA secure_delete=FAST;", nullptr, nullptr, nullptr);
  const json barcodes = sets.catalogue.barcodes, items = sets.catalogue.items, packages = sets.catalogue.packages;
  const std::pair<const char*, const json*> tables[] = {
      {"INSERT INTO BARCODES (id, barcode, manualMade, title, additional) VALUES (?,?,?,?,?);", &barcodes},
      {"INSERT INTO ITEMS (id, extId, title, additional) VALUES (?,?,?,?);", &items},
      {"INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (?,?,?,?);", &packages},
      {"INSERT INTO CELLS (id, title, additional) VALUES (?,?,?);", &sets.cells},
      {"INSERT INTO USERS (id, extId, title, additional) VALUES (?,?,?,?);", &sets.users},
      {"INSERT INTO DOCUMENTS (id, type, title, additional) VALUES (?,?,?,?);", &sets.docs},
      {"INSERT INTO DOCDETAIL (docId, barcodeId, cellId, plan, additional) VALUES (?,?,?,?,?);", &sets.docdetails},
  };
  std::vector<std::vector<std::vector<Cell>>> plain;
  for (const auto& [sql, rows] : tables) plain.push_back(plain_rows(*rows));
  auto start = Clock::now();
  for (std::size_t t = 0; t < std::size(tables); ++t) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, tables[t].first, -1, &stmt, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& row : plain[t]) {
      int i = 1;
      for (const auto& c : row) {
        switch (c.type) {
          case SQLITE_INTEGER: sqlite3_bind_int64(stmt, i, c.i); break;
          case SQLITE_FLOAT: sqlite3_bind_double(stmt, i, c.d); break;
          case SQLITE_TEXT: sqlite3_bind_text(stmt, i, c.s.data(), static_cast<int>(c.s.size()), SQLITE_STATIC); break;
          default: sqlite3_bind_null(stmt, i);
        }
        ++i;
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) std::fprintf(stderr, "floor insert failed: %s\n", sqlite3_errmsg(db));
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
  }
  double took = seconds_since(start);
  sqlite3_close(db);
  return took;
}

std::size_t rows_written(const SyncFigures& f) {
  const hs::RecordSets& s = f.sets;
  std::size_t others = s.cells.size() + s.users.size() + s.altered_users.size() + s.docs.size() + s.docdetails.size();
  if (f.incremental) return others + f.writes.barcodes.rows + f.writes.items.rows + f.writes.packages.rows;
  return others + s.catalogue.barcodes.size() + s.catalogue.items.size() + s.catalogue.packages.size() +
         s.items_update.size();
}

std::string table_writes(const char* name, const hs::TableWrites& w) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %s%zu deleted, %zu changed, %zu added", name, w.rewritten ? "rewritten: " : "",
                w.deleted, w.updated, w.inserted);
  return text;
}

// Whether two copies hold the same rows in every column but those whose
// default is the clock (DOCDETAIL as a multiset, without its id): the full
// scale's check beside the test's.
bool same_tables(const fs::path& a, const fs::path& b) {
  sqlite3* db = nullptr;
  sqlite3_open(a.c_str(), &db);
  sqlite3_exec(db, ("ATTACH '" + b.string() + "' AS other;").c_str(), nullptr, nullptr, nullptr);
  auto rows = [&](const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "check failed: %s\n", sqlite3_errmsg(db));
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  };
  bool same = true;
  for (const auto& table : rows("SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    const std::string& name = table[0];
    std::string columns;
    for (const auto& c : rows("PRAGMA main.table_info(\"" + name + "\")")) {
      if (c[4].find("CURRENT_") != std::string::npos || (name == "DOCDETAIL" && c[1] == "id")) continue;
      columns += (columns.empty() ? "\"" : ", \"") + c[1] + "\"";
    }
    auto differing = rows("SELECT (SELECT count(*) FROM (SELECT " + columns + " FROM main." + name + " EXCEPT SELECT " +
                          columns + " FROM other." + name + ")) + (SELECT count(*) FROM (SELECT " + columns +
                          " FROM other." + name + " EXCEPT SELECT " + columns + " FROM main." + name +
                          ")) + abs((SELECT count(*) FROM main." + name + ") - (SELECT count(*) FROM other." + name + "));");
    if (differing.size() != 1 || differing[0][0] != "0") same = false;
  }
  sqlite3_close(db);
  return same;
}

std::string catalogue(const fs::path& copy) {
  sqlite3* db = nullptr;
  sqlite3_open(copy.c_str(), &db);
  std::string text;
  for (const char* table : {"BARCODES", "ITEMS", "PACKAGES", "DOCUMENTS", "DOCDETAIL", "CELLS", "USERS"}) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &stmt, nullptr);
    sqlite3_step(stmt);
    text += std::string(text.empty() ? "" : ", ") + table + " " + std::to_string(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return text;
}

double total_seconds(const SyncFigures& f) { return f.extract + f.prepare + f.build + f.write; }

void report(const std::string& name, const SyncFigures& f, double empty_floor, double cleaned_floor) {
  double total = total_seconds(f);
  std::printf("%s: extract+clean %.3f s, prepare %.3f s, build %.3f s, write %.3f s; total %.3f s\n"
              "  ratio %.2f to the floor into an empty database, %.2f into the cleaned copy\n"
              "  orders out %zu, rows written %zu, peak memory %.0f MiB (incoming data included)\n",
              name.c_str(), f.extract, f.prepare, f.build, f.write, total, total / empty_floor, total / cleaned_floor,
              f.orders_out, f.rows, f.peak);
  if (f.incremental)
    std::printf("  %s; %s; %s\n", table_writes("BARCODES", f.writes.barcodes).c_str(),
                table_writes("ITEMS", f.writes.items).c_str(), table_writes("PACKAGES", f.writes.packages).c_str());
}

// The accounting side's catalogue with every hundredth record renamed and
// every two hundredth repriced: the same codes in the same order.
void change_one_percent(json& goods) {
  for (std::size_t i = 0; i < goods.size(); ++i) {
    if (i % 100 == 50) goods[i]["title"] = goods[i].value("title", "") + " (new)";
    if (i % 200 == 150 && goods[i].contains("additional") && goods[i]["additional"].contains("price"))
      goods[i]["additional"]["price"] = 1.5;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the server runs SQLite: without its memory statistics, whose mutex
  // every allocation would take.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // And its threads as the server starts them.
  hs::start_threads_with_small_stacks();
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "hs-bench-sync";
  fs::create_directories(work);
  const fs::path original = work / "DataBase.db";
  if (!fs::exists(original) || !fs::exists(work / "in" / "goods.json")) {
    hs::test::GenCommand command;
    command.out = original;
    command.exchange_dir = work / "in";
    hs::test::GenOptions& o = command.options;
    o.goods = 200000, o.serials = 1000, o.packages = 2000, o.closed_docs = 200, o.open_docs = 100, o.lines = 50;
    o.precision = 3;
    o.in_goods = 200000, o.in_orders = 500, o.in_lines = 50, o.in_users = 1000, o.in_cells = 2000;
    std::printf("%s\n", hs::test::run_gen(command).c_str());
  }
  {
    const Incoming incoming = load(work / "in");
    std::printf("incoming: goods %zu, orders %zu, users %zu, cells %zu\n", incoming.goods.size(),
                incoming.orders.size(), incoming.users.size(), incoming.cells.size());
  }
  const std::string schema = hs::test::handheld_schema();
  const fs::path full = work / "full.db", incremental = work / "incremental.db", cleaned = work / "cleaned.db",
                 floor_db = work / "floor.db";
  fs::copy_file(original, full, fs::copy_options::overwrite_existing);
  fs::copy_file(original, incremental, fs::copy_options::overwrite_existing);
  std::printf("synchronisations in a row on one copy; before: %s\n", catalogue(full).c_str());
  const char* rounds[] = {"first sync", "round 2, same catalogue", "round 3, same catalogue",
                          "round 4, 1% of the goods changed"};
  for (int round = 0; round < 4; ++round) {
    auto incoming = [&] {
      Incoming in = load(work / "in");
      if (round == 3) change_one_percent(in.goods);
      return in;
    };
    SyncFigures by_full = synchronise(full, cleaned, incoming(), false);
    // The floors move by half within minutes on this kind of machine: each
    // is the least of three, so a ratio is never flattered by a slow one.
    double empty_floor = 1e9, cleaned_floor = 1e9;
    for (int i = 0; i < FLOOR_RUNS; ++i) {
      empty_floor = std::min(empty_floor, floor_seconds(schema, {}, floor_db, by_full.sets));
      cleaned_floor = std::min(cleaned_floor, floor_seconds(schema, cleaned, floor_db, by_full.sets));
    }
    // Each run's peak its own: what the full run and the floors let go
    // goes back before the difference's incoming data is read, as the
    // server's workers give theirs back after each heavy step.
    by_full.sets = hs::RecordSets{};
    by_full.goods = hs::GoodsMap{};
    const fs::path before_round = work / "before-round.db";
    fs::copy_file(incremental, before_round, fs::copy_options::overwrite_existing);
    SyncFigures by_difference;
    double difference_peak = 0;
    for (int run = 0; run < DIFFERENCE_RUNS; ++run) {
      if (run > 0) fs::copy_file(before_round, incremental, fs::copy_options::overwrite_existing);
      reset_peak();
      SyncFigures figures = synchronise(incremental, {}, incoming(), true);
      difference_peak = std::max(difference_peak, figures.peak);
      if (run == 0 || total_seconds(figures) < total_seconds(by_difference)) by_difference = std::move(figures);
    }
    by_difference.peak = difference_peak;  // the highest of the runs
    fs::remove(before_round);
    std::printf("%s: floor (the least of %d) %.3f s into an empty database, %.3f s into the cleaned copy\n",
                rounds[round], FLOOR_RUNS, empty_floor, cleaned_floor);
    report("  full clean-up and rebuild", by_full, empty_floor, cleaned_floor);
    report("  difference (the least of " + std::to_string(DIFFERENCE_RUNS) + ")", by_difference, empty_floor,
           cleaned_floor);
    std::printf("  after: %s; both ways the same tables: %s\n", catalogue(incremental).c_str(),
                same_tables(full, incremental) ? "yes" : "NO");
  }
  for (const auto& p : {full, incremental, cleaned, floor_db}) fs::remove(p);
  return 0;
}
