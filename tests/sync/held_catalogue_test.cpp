#include "sync/held_catalogue.h"

#include "support/fixtures.h"
#include "support/handheld_gen.h"
#include "sync/handheld_db.h"
#include "sync/merge.h"
#include "sync/orders_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <streambuf>
#include <string>

namespace hs {
namespace {

namespace fs = std::filesystem;
using test::HandheldDb;
using test::TempDir;

struct Incoming {
  json goods, orders, users, cells;
};

struct Settings {
  bool update_goods = false;
  bool remove_closed_orders = true;
  std::string representation = "item";
  std::int64_t multiplicator = 1;
};

struct Silence : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// One synchronisation of the copy as the driver runs it, the clean-up
// planned or run; the orders out.
json synchronise(const fs::path& copy, Incoming in, const Settings& s, bool incremental, bool* rewrote = nullptr) {
  Silence silence;
  std::streambuf* console = std::cout.rdbuf(&silence);  // the goods line
  DB db(copy);
  if (incremental) db.plan_clean_up();
  OrdersOutOptions out_options;
  out_options.remove_closed_orders = s.remove_closed_orders;
  json out = get_orders(db, s.multiplicator, s.representation, out_options);
  EXPECT_EQ(incremental, db.clean_up_planned());
  MergeOptions options{s.update_goods, true};
  GoodsMap goods = prepare_goods(db, std::move(in.goods), in.orders, options);
  RecordSets sets = build_db_records(db, goods, in.orders, in.users, in.cells, s.multiplicator, options);
  write_database(db, sets);
  if (rewrote && incremental) {
    const CatalogueWrites& w = db.catalogue_writes();
    *rewrote = *rewrote || w.barcodes.rewritten || w.items.rewritten || w.packages.rewritten;
  }
  db.close();
  std::cout.rdbuf(console);
  return out;
}

// Every table of the copy, every column but those whose default is the
// clock (no two writes share it), rows in id order; DOCDETAIL, whose rows
// the server inserts without an id, as a sorted multiset without its id.
json content(const fs::path& copy) {
  json tables = json::object();
  for (const auto& table : test::query_rows(copy, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                                  "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    const std::string name = table[0];
    std::string columns;
    for (const auto& c : test::query_rows(copy, "PRAGMA table_info(" + name + ")")) {
      const std::string column = c[1];
      if (c[4].is_string() && c[4].get<std::string>().find("CURRENT_") != std::string::npos) continue;
      if (name == "DOCDETAIL" && column == "id") continue;
      columns += (columns.empty() ? "" : ", ") + column;
    }
    std::string order = name == "DOCDETAIL" ? columns : "rowid";
    tables[name] = test::query_rows(copy, "SELECT " + columns + " FROM " + name + " ORDER BY " + order);
  }
  return tables;
}

// The schema as well: a table written whole has its indexes made again,
// from the text the schema keeps.
void expect_same_content(const fs::path& full, const fs::path& incremental) {
  const std::string schema = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name";
  EXPECT_EQ(test::query_rows(full, schema), test::query_rows(incremental, schema));
  EXPECT_EQ(test::query_rows(incremental, "PRAGMA integrity_check"), json::parse(R"([["ok"]])"));
  json a = content(full), b = content(incremental);
  for (auto it = a.begin(); it != a.end(); ++it) {
    SCOPED_TRACE(it.key());
    const json& other = b[it.key()];
    ASSERT_EQ(it.value().size(), other.size());
    for (std::size_t i = 0; i < it.value().size(); ++i) ASSERT_EQ(it.value()[i], other[i]) << "row " << i;
  }
}

// The accounting side's catalogue a while later: a few goods renamed or
// repriced, packages with other quantities, a few goods gone, a few new
// ones and a new package of old codes.
json changed_goods(json goods, std::mt19937& random) {
  json out = json::array();
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < goods.size(); ++i) {
    json record = goods[i];
    if (random() % 13 == 0) continue;
    if (random() % 9 == 0) record["title"] = record.value("title", "") + " (изм.)";
    if (random() % 11 == 0 && record.contains("additional") && record["additional"].is_object())
      record["additional"]["price"] = static_cast<int>(random() % 1000);
    if (record.contains("additional") && record["additional"].contains("_package_list") && random() % 2 == 0) {
      json& first = record["additional"]["_package_list"][0];
      first["quantity"] = first.value("quantity", 0) + 1;
    }
    if (record.contains("barcode")) codes.push_back(record["barcode"]);
    out.push_back(std::move(record));
  }
  for (int n = 0; n < 3; ++n)
    out.push_back({{"barcode", "NEW-" + std::to_string(random() % 100000)}, {"title", "Новинка " + std::to_string(n)}});
  if (codes.size() >= 2)
    out.push_back({{"barcode", "PACK-NEW"},
                   {"title", "Box"},
                   {"additional", {{"_package_list", {{{"barcode", codes[0]}, {"quantity", 4}},
                                                      {{"barcode", codes.back()}, {"quantity", 2}}}}}}});
  return out;
}

// What a device does between synchronisations: its application marks rows
// of its own (in columns the server writes, and, where the device's schema
// has them, in columns only the device writes), and it counts and closes
// some documents.
void device_marks(const HandheldDb& copy, bool own_columns) {
  copy.exec("UPDATE BARCODES SET manualMade = 1 WHERE id % 23 = 0; UPDATE USERS SET role = 2 WHERE id % 3 = 0;");
  if (own_columns)
    copy.exec("UPDATE ITEMS SET deleted = 1 WHERE id % 17 = 0; UPDATE ITEMS SET image = 'x.png' WHERE id % 19 = 0;");
}

void device_works(const HandheldDb& copy) {
  copy.exec("UPDATE DOCDETAIL SET quantity = plan + 1 WHERE quantity IS NULL AND docId % 2 = 0;"
            "UPDATE DOCUMENTS SET closed = 1 WHERE id % 2 = 0;");
}

// One generated device and catalogue, synchronised four times in a row on
// one copy (as generated, the same data again, a few goods changed, added
// and removed, the same goods in another order) by the full clean-up and
// rebuild and by the difference: both leave the same tables and the same
// orders out every time, the device marking rows of its own and closing
// documents between them.
void expect_both_ways_alike(int seed, test::GenCommand command, const Settings& settings, std::mt19937& random,
                            bool* rewrote = nullptr) {
  TempDir dir;
  command.out = dir / "generated.db";
  command.exchange_dir = dir / "in";
  command.quiet = true;
  SCOPED_TRACE(test::run_gen(command));
  test::CapturedLog captured(dir);
  const fs::path full = dir / "full.db", incremental = dir / "incremental.db";
  fs::copy_file(dir / "generated.db", full);
  fs::copy_file(dir / "generated.db", incremental);
  // Rows the clean-up's null rule keeps: a line without a barcode, a
  // package row without an item. A device whose application keeps
  // columns of its own in the catalogue.
  const bool own_columns = seed % 2 == 1;
  for (const auto& copy : {full, incremental}) {
    HandheldDb db = HandheldDb::existing(copy);
    if (own_columns)
      db.exec("ALTER TABLE ITEMS ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0; ALTER TABLE ITEMS ADD COLUMN image TEXT;");
    if (seed % 6 == 1) db.exec("INSERT INTO DOCDETAIL (docId, barcodeId) SELECT min(id), NULL FROM DOCUMENTS WHERE closed = 0;");
    if (seed % 6 == 4) db.exec("INSERT INTO PACKAGES (barcodeId, itemId, quantity) SELECT min(id), NULL, 1 FROM BARCODES;");
  }
  auto load = [&](const char* name) { return parse_json(test::read_file(dir / "in" / name)); };
  Incoming in{load("goods.json"), load("orders_in.json"), load("users.json"), load("cells.json")};
  json later = changed_goods(in.goods, random);
  json shuffled = later;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  const json rounds[] = {in.goods, in.goods, later, shuffled};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    for (const auto& copy : {full, incremental}) {
      if (round == 2) device_works(HandheldDb::existing(copy));
      if (round > 0 && seed % 3 != 2) device_marks(HandheldDb::existing(copy), own_columns);
    }
    Incoming data{rounds[round], in.orders, in.users, in.cells};
    json by_full = synchronise(full, data, settings, false);
    json by_difference = synchronise(incremental, data, settings, true, rewrote);
    EXPECT_EQ(by_full, by_difference);
    expect_same_content(full, incremental);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Many small generated cases, every option drawn.
TEST(IncrementalSync, LeavesWhatTheFullCleanUpAndRebuildLeave) {
  constexpr int CASES = 24;
  for (int seed = 1; seed <= CASES; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(static_cast<unsigned>(seed));
    auto pick = [&](int low, int high) { return low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1)); };
    const int goods = pick(30, 400);
    const int precision = pick(0, 7);
    Settings settings;
    settings.update_goods = seed % 2 == 0;
    settings.remove_closed_orders = seed % 3 != 0;
    settings.representation = seed % 4 < 2 ? "item" : "package";
    for (int i = 0; i < precision; ++i) settings.multiplicator *= 10;
    test::GenCommand command;
    test::GenOptions& o = command.options;
    o.seed = static_cast<std::uint64_t>(seed);
    o.precision = precision;
    o.goods = goods;
    o.serials = pick(0, 40);
    o.gs1_percent = pick(0, 100);
    o.packages = pick(0, 30);
    o.max_components = pick(1, 4);
    o.cells = pick(0, 30);
    o.users = pick(0, 8);
    o.closed_docs = pick(0, 6);
    o.open_docs = pick(0, 6);
    o.lines = pick(1, 15);
    o.in_goods = pick(0, goods + 50);
    o.overlap = pick(0, std::min(o.in_goods, goods));
    o.in_packages = pick(0, 30);
    o.packages_overlap = pick(0, std::min(o.in_packages, o.packages));
    o.changed_percent = pick(0, 30);
    o.package_order = static_cast<test::PackageOrder>(pick(0, 2));
    o.in_orders = pick(0, 6);
    o.orders_overlap = pick(0, std::min(o.in_orders, o.open_docs));
    o.in_lines = pick(1, 12);
    o.in_users = pick(0, 12);
    o.in_cells = pick(0, 25);
    expect_both_ways_alike(seed, command, settings, random);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// A catalogue large enough that the clean-up's marking and the goods map's
// ids are worked out in several parts on several threads, with open lines
// on serials and packages, whose items' barcodes the clean-up keeps.
TEST(IncrementalSync, LeavesTheSameWhereTheWorkIsSharedOut) {
  constexpr int SEED = 4;
  std::mt19937 random(SEED);
  Settings settings;
  settings.update_goods = true;
  test::GenCommand command;
  test::GenOptions& o = command.options;
  o.seed = SEED;
  o.goods = 36000;
  o.serials = 3000;
  o.packages = 2000;
  o.max_components = 3;
  o.open_docs = 8;
  o.closed_docs = 4;
  o.lines = 400;
  o.in_goods = 37000;
  o.overlap = 34000;
  o.in_packages = 2000;
  o.packages_overlap = 1500;
  o.changed_percent = 5;
  bool rewrote = false;
  expect_both_ways_alike(SEED, command, settings, random, &rewrote);
  EXPECT_TRUE(rewrote) << "no table was written whole";
}

// A serial S1 of X on an open line, and the rest of a small catalogue
// nothing uses.
constexpr const char* SMALL_COPY = R"(
INSERT INTO ITEMS (id, extId, title, additional) VALUES (1, 'X', 'Milk', '{}'), (2, 'Y', 'Cheese', '{}');
INSERT INTO BARCODES (id, barcode, title) VALUES (1, 'X', NULL), (2, 'Y', NULL), (3, 'S1', NULL), (4, 'P', 'Box');
INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 2, 2, 1), (3, 3, 1, 1), (4, 4, 2, 6);
INSERT INTO DOCUMENTS (id, type, title) VALUES (1, 'podbor', 'open');
INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 3);
)";

json catalogue_rows(const HandheldDb& db) {
  return db.rows("SELECT 'B', id, barcode FROM BARCODES UNION ALL SELECT 'I', id, extId FROM ITEMS"
                 " UNION ALL SELECT 'P', id, barcodeId FROM PACKAGES ORDER BY 1, 2");
}

// Where the copy's schema could make the difference and the full writes
// part ways, the clean-up runs as ever; and a planned clean-up that nothing
// is merged into is finished when the copy is closed.
TEST(PlannedCleanUp, LeavesWhatTheCleanUpLeavesWhereverItCannotBePlanned) {
  const struct {
    const char* name;
    std::string (*schema)(std::string);
    const char* extra;
    bool planned;
  } cases[] = {
      {"the device's schema", nullptr, "", true},
      {"a trigger on the catalogue", nullptr,
       "CREATE TRIGGER gone AFTER DELETE ON BARCODES BEGIN INSERT INTO EVENTLOG (event) VALUES ('x'); END;", false},
      {"items without an INTEGER PRIMARY KEY id",
       [](std::string s) {
         const std::string from = "ITEMS (\n    id          INTEGER PRIMARY KEY";
         return s.replace(s.find(from), from.size(), "ITEMS (\n    id          INT PRIMARY KEY");
       },
       "", false},
      {"codes compared without case",
       [](std::string s) {
         const std::string from = "barcode     TEXT NOT NULL";
         return s.replace(s.find(from), from.size(), "barcode TEXT NOT NULL COLLATE NOCASE");
       },
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::CapturedLog captured(dir);
    HandheldDb copy(dir, "copy.db", c.schema);
    copy.exec(std::string(SMALL_COPY) + c.extra);
    {
      DB db(copy.path());
      db.plan_clean_up();
      db.clean_db();
      EXPECT_EQ(c.planned, db.clean_up_planned());
    }
    EXPECT_EQ(json::parse(R"([["B", 1, "X"], ["B", 3, "S1"], ["I", 1, "X"], ["P", 1, 1], ["P", 3, 3]])"),
              catalogue_rows(copy));
  }
}

// The rows the planned clean-up judges kept, as the merge's lookups see
// them: barcode ids by code, and the catalogue's ids in use.
json kept_rows(DB& db) {
  std::vector<std::int64_t> barcodes = db.barcodes().ids();
  std::sort(barcodes.begin(), barcodes.end());
  return json{{"barcodes", barcodes}, {"items", db.get_items_used_ids()}, {"packages", db.get_packages_used_ids()}};
}

// The barcodes the open lines keep beside their own, judged over the held
// rows, are those the clean-up's statements keep: codes compared as
// stored (a blob never equals a text, a null equals nothing), every row
// holding a kept code, and the null rule of "not in".
TEST(PlannedCleanUp, KeepsTheBarcodesTheCleanUpKeepsBesideALine) {
  const struct {
    const char* name;
    const char* rows;
  } cases[] = {
      {"a serial's item barcode", ""},
      {"a package's component barcode", "INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 4);"},
      {"an item's own barcode only",
       "INSERT INTO BARCODES (id, barcode, title) VALUES (5, 'Y', NULL); INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 2);"},
      {"every barcode holding the item's code",
       "INSERT INTO BARCODES (id, barcode, title) VALUES (5, 'X', NULL), (6, 'x', NULL);"},
      {"an item code stored as a blob",
       "INSERT INTO ITEMS (id, extId, title) VALUES (3, X'5A', 'Blob');"
       "INSERT INTO BARCODES (id, barcode, title) VALUES (7, X'5A', NULL), (8, 'Z', NULL), (9, 'S2', NULL);"
       "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (5, 7, 3, 1), (6, 8, 3, 1), (7, 9, 3, 1);"
       "INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 9);"},
      {"an item without a code",
       "INSERT INTO ITEMS (id, extId, title) VALUES (3, NULL, 'Loose');"
       "INSERT INTO BARCODES (id, barcode, title) VALUES (7, 'S3', NULL);"
       "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (5, 7, 3, 1);"
       "INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 7);"},
      {"a package row without an item", "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (5, 3, NULL, 1);"},
      {"a line of a barcode the copy lacks or a text",
       "INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 99), (1, 'P'); DELETE FROM DOCDETAIL WHERE barcodeId = 3;"},
      {"a line without a barcode", "INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, NULL);"},
      {"no open line", "DELETE FROM DOCDETAIL;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::CapturedLog captured(dir);
    HandheldDb copy(dir, "planned.db");
    copy.exec(std::string(SMALL_COPY) + c.rows);
    fs::copy_file(copy.path(), dir / "cleaned.db");
    DB planned(copy.path()), cleaned(dir / "cleaned.db");
    planned.plan_clean_up();
    planned.clean_db();
    cleaned.clean_db();
    ASSERT_TRUE(planned.clean_up_planned());
    EXPECT_EQ(kept_rows(cleaned), kept_rows(planned));
  }
}

}  // namespace
}  // namespace hs
