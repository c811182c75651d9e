#include "sync/dbo.h"

#include "sync/handheld_db.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using test::HandheldDb;
using test::TempDir;

// X and Y are items; S1 a serial of X; P a package of 6 X and 2 Y; T a
// titled barcode without package rows; U an untitled one without them.
constexpr const char* CATALOGUE = R"(
INSERT INTO ITEMS (id, extId, title, additional) VALUES (1, 'X', 'Milk', '{}'), (2, 'Y', 'Cheese', '{}');
INSERT INTO BARCODES (id, barcode, title) VALUES (1, 'X', NULL), (2, 'Y', NULL), (3, 'S1', NULL),
  (4, 'P', 'Box'), (5, 'T', 'Tray'), (6, 'U', NULL);
INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 2, 2, 1), (3, 3, 1, 1),
  (4, 4, 1, 6), (5, 4, 2, 2);
)";

class DbTest : public ::testing::Test {
 protected:
  TempDir dir;
  test::CapturedLog captured{dir};
  HandheldDb hh{dir};
};

TEST_F(DbTest, ClosedDocumentRowsTellBarcodeKindsApart) {
  hh.exec(CATALOGUE);
  const struct {
    int barcode_id;
    json rows;  // [package_barcode, item_barcode, sn, package_quantity, item_quantity] per row
  } cases[] = {
      {1, json::parse(R"([["X", "X", null, 3, 3]])")},
      {3, json::parse(R"([["X", "X", "S1", 3, 3]])")},
      {4, json::parse(R"([["P", "X", null, 3, 18], ["P", "Y", null, 3, 6]])")},
      {5, json::parse(R"([[null, "T", null, 3, null]])")},
      {6, json::parse(R"([["U", "U", null, 3, null]])")},
      {99, json::parse(R"([[null, null, null, 3, null]])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.barcode_id);
    hh.exec("DELETE FROM DOCDETAIL; DELETE FROM DOCUMENTS;"
            "INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (1, 'podbor', 'Z-17', 1);"
            "INSERT INTO DOCDETAIL (docId, barcodeId, quantity) VALUES (1, " +
            std::to_string(c.barcode_id) + ", 3);");
    DB db(hh.path());
    auto rows = db.get_docdetails_with_sn_and_cells_and_packages();
    ASSERT_TRUE(rows);
    json got = json::array();
    for (const auto& r : *rows)
      got.push_back({r["package_barcode"], r["item_barcode"], r["sn"], r["package_quantity"], r["item_quantity"]});
    EXPECT_EQ(c.rows, got);
  }
}

TEST_F(DbTest, OnlyCountedLinesOfClosedDocumentsAreRead) {
  hh.exec(CATALOGUE);
  hh.exec(R"(INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (1, 'podbor', 'A', 1), (2, 'podbor', 'B', 0);
    INSERT INTO DOCDETAIL (docId, barcodeId, quantity) VALUES (1, 1, 0), (1, 1, NULL), (2, 1, 5), (3, 1, 5), (1, 2, 4);)");
  DB db(hh.path());
  auto rows = db.get_docdetails_with_sn_and_cells_and_packages();
  ASSERT_TRUE(rows);
  ASSERT_EQ(1u, rows->size());
  EXPECT_EQ("Y", (*rows)[0]["item_barcode"]);
  EXPECT_EQ("A", (*rows)[0]["title"]);
}

std::string nocase_barcodes(std::string schema) {
  const std::string column = "barcode     TEXT NOT NULL";
  return schema.replace(schema.find(column), column.size(), column + " COLLATE NOCASE");
}

TEST_F(DbTest, SortComparesBytesWhateverTheSchemaCollation) {
  TempDir other;
  HandheldDb nocase(other, "nocase.db", &nocase_barcodes);
  nocase.exec(R"(INSERT INTO BARCODES (id, barcode) VALUES (1, 'a'), (2, 'B'), (3, 'b');
    INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (1, 'podbor', 'Z', 1);
    INSERT INTO DOCDETAIL (docId, barcodeId, quantity) VALUES (1, 1, 1), (1, 2, 1), (1, 3, 1);)");
  DB db(nocase.path());
  auto rows = db.get_docdetails_with_sn_and_cells_and_packages();
  ASSERT_TRUE(rows);
  std::string order;
  for (const auto& r : *rows) order += r["item_barcode"].get<std::string>();
  EXPECT_EQ("Bab", order);
}

TEST_F(DbTest, CleanUpKeepsWhatOpenLinesReach) {
  hh.exec(CATALOGUE);
  hh.exec(R"(INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (1, 'podbor', 'open', 0), (2, 'podbor', 'done', 1);
    INSERT INTO DOCDETAIL (docId, barcodeId, quantity) VALUES (1, 3, NULL), (2, 2, 1), (7, 6, 1);)");
  DB db(hh.path());
  db.clean_db();
  EXPECT_EQ(json::parse(R"([[1, "open"]])"), hh.rows("SELECT id, title FROM DOCUMENTS"));
  EXPECT_EQ(json::parse("[[1, 3]]"), hh.rows("SELECT docId, barcodeId FROM DOCDETAIL"));
  // The serial S1 keeps its item X and X's own barcode.
  EXPECT_EQ(json::parse(R"([[1, "X"], [3, "S1"]])"), hh.rows("SELECT id, barcode FROM BARCODES ORDER BY id"));
  EXPECT_EQ(json::parse("[[1], [3]]"), hh.rows("SELECT id FROM PACKAGES ORDER BY id"));
  EXPECT_EQ(json::parse(R"([[1, "X"]])"), hh.rows("SELECT id, extId FROM ITEMS"));
}

TEST_F(DbTest, CleanUpStepStopsAtANullInItsList) {
  const struct {
    const char* name;
    const char* seed;
    const char* count;
    int left;
  } cases[] = {
      {"null barcodeId keeps every barcode", "INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, NULL);",
       "SELECT count(*) FROM BARCODES", 6},
      {"null itemId keeps every item",
       "INSERT INTO PACKAGES (id, barcodeId, itemId) VALUES (9, 1, NULL);"
       "INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 1);",
       "SELECT count(*) FROM ITEMS", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    HandheldDb fresh(other);
    fresh.exec(CATALOGUE);
    fresh.exec(std::string("INSERT INTO DOCUMENTS (id, type, title) VALUES (1, 'podbor', 'open');") + c.seed);
    DB db(fresh.path());
    db.clean_db();
    EXPECT_EQ(c.left, fresh.rows(c.count)[0][0]);
  }
}

TEST_F(DbTest, ClosedDocumentsStayWhenTheSettingSaysSo) {
  hh.exec("INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (1, 'podbor', 'done', 1);");
  DB db(hh.path());
  db.clean_db(false);
  EXPECT_EQ(1, hh.rows("SELECT count(*) FROM DOCUMENTS")[0][0]);
}

TEST_F(DbTest, KeysAreBuiltByTheDatabasesConcatenation) {
  hh.exec(R"(INSERT INTO DOCUMENTS (id, type, title) VALUES (1, 'podbor', 'A'), (2, NULL, 'B'), (3, 'podbor', 7),
      (4, 'prihod', 7.5);
    INSERT INTO USERS (id, extId, title) VALUES (1, '2001', 'Ann'), (2, '2002', NULL);)");
  DB db(hh.path());
  EXPECT_EQ((std::unordered_set<std::string>{"podbor|A", "podbor|7", "prihod|7.5"}), db.documents());
  EXPECT_EQ((std::unordered_map<std::string, std::vector<std::int64_t>>{{"2001|Ann", {1}}}), db.users_stacked());
  auto titles = db.users_titles();
  EXPECT_EQ(2, titles.find(nullptr));
  EXPECT_EQ(1, db.users_barcodes().find("2001"));
  EXPECT_EQ(1, db.users_barcodes().find(2001));
}

TEST_F(DbTest, ItemIdsAreOneSetOverThreeTables) {
  hh.exec(R"(INSERT INTO BARCODES (id, barcode) VALUES (1, 'a'), (2, 'b');
    INSERT INTO PACKAGES (id, barcodeId, itemId) VALUES (1, 1, 1), (5, 2, 1);
    INSERT INTO ITEMS (id, extId) VALUES (1, 'a');)");
  DB db(hh.path());
  EXPECT_EQ((IdSet{1, 2, 5}), db.get_items_used_ids());
}

TEST_F(DbTest, SerialsAreSingleUnitRowsOfAnotherCode) {
  hh.exec(CATALOGUE);
  // Q: a package of one unit of Y, which counts as a serial of Y.
  hh.exec("INSERT INTO BARCODES (id, barcode, title) VALUES (7, 'Q', 'One');"
          "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (6, 7, 2, 1);");
  DB db(hh.path());
  const IdMap& serials = db.serials();
  EXPECT_EQ(2u, serials.size());
  EXPECT_EQ(3, serials.find_text("X|S1"));
  EXPECT_EQ(7, serials.find_text("Y|Q"));
}

TEST_F(DbTest, CellPlannedByTheMergeIsFoundByTitle) {
  DB db(hh.path());
  EXPECT_TRUE(db.cells().empty());
  db.cells("B-2", 4);
  EXPECT_EQ(4, db.cells().find("B-2"));
}

TEST_F(DbTest, OutdatedPackageComparesComponentsAsMultisets) {
  hh.exec(CATALOGUE);
  // R holds X twice: 1 and 6 units.
  hh.exec("INSERT INTO BARCODES (id, barcode, title) VALUES (8, 'R', 'Mix');"
          "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (7, 8, 1, 1), (8, 8, 1, 6);");
  const struct {
    const char* name;
    std::int64_t id;
    const char* incoming;
    bool outdated;
  } cases[] = {
      {"same components, other order", 4, R"([{"barcode": "Y", "quantity": 2}, {"barcode": "X", "quantity": 6}])",
       false},
      {"whole numbers as reals", 4, R"([{"barcode": "X", "quantity": 6.0}, {"barcode": "Y", "quantity": 2}])", false},
      {"stored component missing", 4, R"([{"barcode": "X", "quantity": 6}])", true},
      {"quantity as text", 4, R"([{"barcode": "X", "quantity": "6"}, {"barcode": "Y", "quantity": 2}])", true},
      {"no stored rows", 5, R"([{"barcode": "X", "quantity": 1}])", true},
      {"a repeat is not a match for another", 8, R"([{"barcode": "X", "quantity": 6}, {"barcode": "X", "quantity": 6}])",
       true},
      {"repeated item, both rows", 8, R"([{"barcode": "X", "quantity": 6}, {"barcode": "X", "quantity": 1}])", false},
  };
  DB db(hh.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outdated, db.is_outdated_package(c.id, json::parse(c.incoming)));
  }
}

TEST_F(DbTest, OutdatedItemComparesTitleAndTextAsStored) {
  hh.exec(CATALOGUE);
  const struct {
    std::int64_t id;
    json record;
    bool outdated;
  } cases[] = {
      {1, {{"title", "Milk"}, {"additional", "{}"}}, false},
      {1, {{"title", "Milk"}, {"additional", "{ }"}}, true},
      {1, {{"title", "Milk 2"}, {"additional", "{}"}}, true},
      {42, {{"title", nullptr}, {"additional", nullptr}}, false},
      {42, {{"title", ""}, {"additional", nullptr}}, true},
  };
  DB db(hh.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(c.outdated, db.is_outdated_item(c.id, c.record));
  }
}

// The held catalogue answers from its rows what the lookup answers from
// records: the same for every storage class a title or a text may have.
TEST_F(DbTest, OutdatedItemReadInTheHeldRowsAnswersAsTheRecords) {
  hh.exec(R"(INSERT INTO DOCUMENTS (id, type, title) VALUES (1, 'podbor', 'open');
    INSERT INTO ITEMS (id, extId, title, additional) VALUES (1, 'A', 'Milk', '{}'), (2, 'B', 7, 7),
      (3, 'C', 7.5, NULL), (4, 'D', NULL, X'7B7D'), (5, 'E', X'4D696C6B', '');
    INSERT INTO BARCODES (id, barcode) VALUES (1, 'A'), (2, 'B'), (3, 'C'), (4, 'D'), (5, 'E');
    INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 2, 2, 1), (3, 3, 3, 1),
      (4, 4, 4, 1), (5, 5, 5, 1);
    INSERT INTO DOCDETAIL (docId, barcodeId) VALUES (1, 1), (1, 2), (1, 3), (1, 4), (1, 5);)");
  const std::filesystem::path copy = dir.path() / "held.db";
  std::filesystem::copy_file(hh.path(), copy);
  DB by_records(hh.path());
  by_records.clean_db();
  DB held(copy);
  held.plan_clean_up();
  held.clean_db();
  const json titles[] = {"Milk", "Milk 2", 7, 7.0, "7", 7.5, nullptr, "", true};
  const std::string texts[] = {"{}", "{ }", "7", "", "{}x"};
  for (std::int64_t id = 1; id <= 6; ++id)
    for (const json& title : titles)
      for (const std::string& text : texts) {
        SCOPED_TRACE(std::to_string(id) + " " + title.dump() + " " + text);
        EXPECT_EQ(by_records.is_outdated_item(id, {{"title", title}, {"additional", text}}),
                  held.is_outdated_item(id, title, text));
      }
  EXPECT_FALSE(held.is_outdated_item(1, "Milk", "{}"));
  EXPECT_FALSE(held.is_outdated_item(5, "Milk", ""));
}

TEST(ListOfDictsEquality, ComparesRecordsByValueInAnyOrderAndCountsRepeats) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"([{"a": 1}, {"a": 2}])", R"([{"a": 2}, {"a": 1}])", true},
      {R"([{"a": 6}])", R"([{"a": 6.0}])", true},
      {R"([{"a": "6"}])", R"([{"a": 6}])", false},
      {R"([{"a": null}])", R"([{"a": 0}])", false},
      {R"([{"a": 1, "b": 2}])", R"([{"b": 2, "a": 1}])", true},
      {R"([{"a": 1}, {"a": 1}, {"a": 2}])", R"([{"a": 1}, {"a": 2}, {"a": 2}])", false},
      {R"([{"a": 1}])", R"([{"a": 1}, {"a": 1}])", false},
      {"[]", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.equal, listOfDictsEquality(json::parse(c.a), json::parse(c.b)));
  }
}

TEST_F(DbTest, UnopenedObjectFailsReadsAndRaisesFromLookups) {
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* opening_line;
  } cases[] = {
      {"missing file", dir / "absent.db", "File not found"},
      {"a folder", dir.path(), "File not found"},
      {"not a database", dir / "junk.db", "Open db file:"},
  };
  test::write_file(dir / "junk.db", std::string(4096, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DB db(c.path);
    EXPECT_FALSE(db.get_docdetails_with_sn_and_cells_and_packages());
    EXPECT_THROW(db.documents(), DatabaseError);
    EXPECT_THROW(db.get_items_used_ids(), DatabaseError);
    EXPECT_FALSE(db.execute_and_commit("DELETE FROM DOCUMENTS;"));
    EXPECT_THROW(db.change_table("INSERT INTO CELLS (id, title, additional) VALUES (?,?,?);", json::parse("[[1, \"A\", null]]")),
                 DatabaseError);
    std::string log = captured.text();
    EXPECT_NE(std::string::npos, log.find(c.opening_line));
    EXPECT_NE(std::string::npos, log.find("Database error: "));
  }
}

TEST_F(DbTest, MissingTableFailsItsLookupOnly) {
  hh.exec("DROP TABLE CELLS;");
  DB db(hh.path());
  EXPECT_THROW(db.cells(), DatabaseError);
  EXPECT_NO_THROW(db.documents());
  EXPECT_NE(std::string::npos, captured.text().find("Database error: no such table: CELLS"));
}

TEST_F(DbTest, RefusedBatchIsRolledBackAndEarlierBatchesStay) {
  DB db(hh.path());
  // BARCODES.barcode is NOT NULL in the device's schema.
  const json milk = "Milk";
  const RowTexts texts{&milk, nullptr, "{}", 0, 2};
  EXPECT_THROW(db.create_barcodes_items_packages({}, {ItemRow{1, "X", &texts}}, {},
                                                 json::parse(R"([[1, "A", null]])"),
                                                 json::parse(R"([[1, "2001", "Ann", null], [1, "2002", "Bob", null]])")),
               DatabaseError);
  EXPECT_EQ(json::parse(R"([[1, "X"]])"), hh.rows("SELECT id, extId FROM ITEMS"));
  EXPECT_EQ(json::parse(R"([[1, "A"]])"), hh.rows("SELECT id, title FROM CELLS"));
  EXPECT_EQ(json::parse("[[0]]"), hh.rows("SELECT count(*) FROM USERS"));
  EXPECT_THROW(db.create_barcodes_items_packages({BarcodeRow{2, "A", nullptr}, BarcodeRow{2, "B", nullptr}}, {}, {}, json::array(),
                                                 json::array()),
               DatabaseError);
  EXPECT_EQ(json::parse("[[0]]"), hh.rows("SELECT count(*) FROM BARCODES"));
}

TEST_F(DbTest, UpdatesGoToTheTableOfTheirKind) {
  hh.exec(CATALOGUE);
  DB db(hh.path());
  OrderedMap<std::int64_t, ItemUpdate> updates;
  updates[4] = ItemUpdate{"Big box", R"({"kind": "box"})", true};
  updates[1] = ItemUpdate{"Milk 2", "{}", false};
  db.update_items(updates);
  EXPECT_EQ(json::parse(R"([["Big box", "{\"kind\": \"box\"}"]])"), hh.rows("SELECT title, additional FROM BARCODES WHERE id = 4"));
  EXPECT_EQ(json::parse(R"([["Milk 2"]])"), hh.rows("SELECT title FROM ITEMS WHERE id = 1"));

  OrderedMap<std::int64_t, json> packages;
  packages[4] = json::parse(R"([{"barcode": "Y", "quantity": 3, "id": 9, "itemId": 2}])");
  db.update_packages(packages);
  EXPECT_EQ(json::parse("[[9, 4, 2, 3]]"), hh.rows("SELECT id, barcodeId, itemId, quantity FROM PACKAGES WHERE barcodeId = 4"));

  db.alter_users(json::parse(R"([[1, "2001", "Ann", null]])"));
  hh.exec("UPDATE USERS SET additional = 'x', role = 3;");
  db.alter_users(json::parse(R"([[1, "2009", "Ann", null]])"));
  EXPECT_EQ(json::parse(R"([[1, "2009", "Ann", null, 0]])"), hh.rows("SELECT id, extId, title, additional, role FROM USERS"));
}

}  // namespace
}  // namespace hs
