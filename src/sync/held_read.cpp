// The held catalogue's read: the three tables and the lines' barcodes, in
// parts on connections of their own, spread over a few threads.
#include "core/thread.h"
#include "sync/held_catalogue_parts.h"
#include "sync/sqlite_statements.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>

namespace hs {

namespace held {
namespace {

using sqlite::each_row;
using sqlite::prepare;

using Conn = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Span = std::pair<std::int64_t, std::int64_t>;

Conn open_reader(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Conn conn(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw DatabaseError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // Each reader passes over its rows once: pages kept would only add to
  // the synchronisation's memory.
  sqlite3_exec(conn.get(), "PRAGMA cache_size=-256;", nullptr, nullptr, nullptr);
  return conn;
}

// One id range of a table, read into rows of its own, which take their
// place among the table's rows once every range is read. Counting the
// ranges first, to read straight into place, would step through every row
// once more.
struct ReadPart {
  Table* table;
  std::int64_t low, high;
  std::vector<std::int64_t> ids;
  std::vector<const char*> rows;
  std::vector<char> pristine;
  std::size_t offset = 0;
  Arena arena;
};

void read_part(sqlite3* conn, ReadPart& part) {
  Table& t = *part.table;
  std::string sql = "SELECT rowid";
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (i != t.id_column) sql += ", " + sql_name(t.columns[i].name);
  sql += ", " + t.pristine_sql + " FROM " + sql_name(t.name) + " WHERE rowid >= ?1 AND rowid <= ?2 ORDER BY rowid;";
  Stmt stmt = prepare(conn, sql);
  sqlite3_bind_int64(stmt.get(), 1, part.low);
  sqlite3_bind_int64(stmt.get(), 2, part.high);
  const int width = static_cast<int>(t.held_width());
  std::string scratch;
  each_row(conn, stmt.get(), [&](sqlite3_stmt* s) {
    part.ids.push_back(sqlite3_column_int64(s, 0));
    part.rows.push_back(held_row(s, 1, width + 1, part.arena, scratch));
    part.pristine.push_back(sqlite3_column_int(s, width + 1) != 0 ? 1 : 0);
  });
}

void read_in_use(sqlite3* conn, InUsePart& part) {
  Stmt stmt = prepare(conn, "SELECT barcodeId FROM DOCDETAIL WHERE rowid >= ?1 AND rowid <= ?2;");
  sqlite3_bind_int64(stmt.get(), 1, part.low);
  sqlite3_bind_int64(stmt.get(), 2, part.high);
  each_row(conn, stmt.get(), [&](sqlite3_stmt* s) {
    int type = sqlite3_column_type(s, 0);
    if (type == SQLITE_INTEGER) part.ids.push_back(sqlite3_column_int64(s, 0));
    else if (type == SQLITE_NULL) part.null = true;
  });
}

Span rowid_span(sqlite3* conn, const std::string& table) {
  // Two queries, so that each is answered from the end of the table's tree.
  Stmt span = prepare(conn, "SELECT (SELECT min(rowid) FROM " + table + "), (SELECT max(rowid) FROM " + table + ");");
  Span s{1, 0};
  each_row(conn, span.get(), [&](sqlite3_stmt* st) {
    if (sqlite3_column_type(st, 0) == SQLITE_INTEGER) s = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
  });
  return s;
}

// `count` parts of [low, high], in order.
std::vector<Span> split(Span span, std::size_t count) {
  std::vector<Span> out;
  auto [low, high] = span;
  if (low > high) return out;
  const std::uint64_t width = static_cast<std::uint64_t>(high - low) + 1;
  const std::uint64_t n = std::min<std::uint64_t>(count, width);
  for (std::uint64_t p = 0; p < n; ++p)
    out.emplace_back(low + static_cast<std::int64_t>(width * p / n), low + static_cast<std::int64_t>(width * (p + 1) / n) - 1);
  return out;
}

// Each table in id ranges, `workers` to a table.
std::vector<ReadPart> read_parts(Table* const (&tables)[3], const Span (&spans)[3], std::size_t workers) {
  std::vector<ReadPart> parts;
  for (std::size_t t = 0; t < 3; ++t)
    for (auto [low, high] : split(spans[t], workers)) parts.push_back(ReadPart{tables[t], low, high, {}, {}, {}, 0, {}});
  // Each range's rows are given their room here, and the room a range of
  // sparse ids does not use is given back here: memory the reading threads
  // took and let go would stay with them once they end. A range holds at
  // most one row per id in it.
  for (ReadPart& part : parts) {
    const auto span = static_cast<std::uint64_t>(part.high - part.low) + 1;
    const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(span, 1 << 17));
    part.ids.reserve(expected);
    part.rows.reserve(expected);
    part.pristine.reserve(expected);
  }
  return parts;
}

// Each worker reads on a connection of its own; a failure is raised
// once all have stopped.
template <class Task>
void on_readers(const std::filesystem::path& path, std::size_t workers, std::size_t tasks, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(workers);
  run_in_parts(workers, [&](std::size_t w) {
    try {
      Conn conn = open_reader(path);
      for (std::size_t i; (i = next.fetch_add(1)) < tasks;) task(conn.get(), i);
    } catch (const std::exception& e) {
      errors[w] = e.what();
    }
  });
  for (const auto& e : errors)
    if (!e.empty()) throw DatabaseError(e);
}

// The ranges' rows take their place in their tables, in id order.
void place_parts(Table* const (&tables)[3], std::vector<ReadPart>& parts) {
  for (Table* t : tables) {
    std::size_t rows = 0;
    for (ReadPart& part : parts) {
      if (part.table != t) continue;
      part.offset = rows;
      rows += part.ids.size();
    }
    t->ids.resize(rows);
    t->row_at.resize(rows);
    t->pristine.resize(rows);
  }
  for (ReadPart& part : parts) {
    Table& t = *part.table;
    const auto at = static_cast<std::ptrdiff_t>(part.offset);
    std::copy(part.ids.begin(), part.ids.end(), t.ids.begin() + at);
    std::copy(part.pristine.begin(), part.pristine.end(), t.pristine.begin() + at);
    std::copy(part.rows.begin(), part.rows.end(), t.row_at.begin() + at);
    t.arena_ends.push_back(part.offset + part.ids.size());
    part.ids = {};
    part.rows = {};
    part.pristine = {};
    t.arenas.push_back(std::move(part.arena));
  }
}

}  // namespace
}  // namespace held

std::unique_ptr<HeldCatalogue> HeldCatalogue::read(const std::filesystem::path& path) {
  using namespace held;
  std::unique_ptr<HeldCatalogue> held(new HeldCatalogue());
  Table* tables[] = {held->barcodes_.get(), held->items_.get(), held->packages_.get()};
  Span spans[3], lines;
  {
    Conn conn = open_reader(path);
    if (!describe_catalogue(conn.get(), *held->barcodes_, *held->items_, *held->packages_)) return nullptr;
    for (std::size_t t = 0; t < 3; ++t) spans[t] = rowid_span(conn.get(), sql_name(tables[t]->name));
    lines = rowid_span(conn.get(), "DOCDETAIL");
  }

  // The lines' barcodes in parts of the lines, and each table in id
  // ranges, spread over the threads.
  const std::size_t workers = parallel_parts_max();
  std::vector<InUsePart> in_use;
  for (auto [low, high] : split(lines, workers)) in_use.push_back(InUsePart{low, high, {}, false});
  std::vector<ReadPart> parts = read_parts(tables, spans, workers);
  on_readers(path, workers, in_use.size() + parts.size(), [&](sqlite3* conn, std::size_t i) {
    if (i < in_use.size()) read_in_use(conn, in_use[i]);
    else read_part(conn, parts[i - in_use.size()]);
  });
  place_parts(tables, parts);
  held->item_title_ = held->items_->position("title");
  held->item_additional_ = held->items_->position("additional");
  for (Table* t : tables) t->index();
  held->mark_removed(in_use);
  return held;
}

}  // namespace hs
