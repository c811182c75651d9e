#include "sync/orders_out.h"

#include "sync/handheld_db.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using test::HandheldDb;
using test::TempDir;

// Items X and Y, serial S1 of X, package P of 6 X and 2 Y, package R of 1
// and 6 X, titled barcodes T and T2 and untitled U without package rows;
// cells A-1, B-1 and an empty-titled one; users U7, U8 and an empty code.
constexpr const char* CATALOGUE = R"(
INSERT INTO ITEMS (id, extId, title) VALUES (1, 'X', 'Milk'), (2, 'Y', 'Cheese');
INSERT INTO BARCODES (id, barcode, title) VALUES (1, 'X', NULL), (2, 'Y', NULL), (3, 'S1', NULL),
  (4, 'P', 'Box'), (5, 'T', 'Tray'), (6, 'U', NULL), (7, 'R', 'Mix'), (8, 'T2', 'Tray 2');
INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 2, 2, 1), (3, 3, 1, 1),
  (4, 4, 1, 6), (5, 4, 2, 2), (6, 7, 1, 1), (7, 7, 1, 6);
INSERT INTO CELLS (id, title) VALUES (1, 'A-1'), (2, 'B-1'), (3, '');
INSERT INTO USERS (id, extId, title) VALUES (1, 'U7', 'Ann'), (2, 'U8', 'Bob'), (3, '', 'Nobody');
INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (1, 'podbor', 'Z-17', 1);
)";

class OrdersOutTest : public ::testing::Test {
 protected:
  OrdersOutTest() { hh.exec(CATALOGUE); }

  // Each extraction cleans the copy: a table case starts from the catalogue again.
  void reset() {
    hh.exec("DELETE FROM DOCDETAIL; DELETE FROM DOCUMENTS; DELETE FROM BARCODES; DELETE FROM ITEMS;"
            "DELETE FROM PACKAGES; DELETE FROM CELLS; DELETE FROM USERS;");
    hh.exec(CATALOGUE);
  }

  // Lines of document 1: "barcodeId, cellId, userId, quantity" tuples.
  json orders(const std::string& lines, std::int64_t denominator, const char* representation,
              const OrdersOutOptions& options = {}) {
    if (!lines.empty()) hh.exec("INSERT INTO DOCDETAIL (barcodeId, cellId, userId, quantity, docId) VALUES " + lines + ";");
    DB db(hh.path());
    return get_orders(db, denominator, representation, options);
  }

  json lines_of(const json& orders) {
    EXPECT_EQ(1u, orders.size());
    return orders.empty() ? json() : orders[0]["list"];
  }

  TempDir dir;
  test::CapturedLog captured{dir};
  HandheldDb hh{dir};
};

constexpr const char* WORKED_EXAMPLE = "(1, 1, 1, 2500, 1), (1, 1, 1, 1000, 1), (3, NULL, 1, 1000, 1), (4, 1, 1, 2000, 1)";

TEST_F(OrdersOutTest, WorkedExampleInItemRepresentation) {
  json out = orders(WORKED_EXAMPLE, 1000, "item");
  EXPECT_EQ(json::parse(R"([{"title": "Z-17", "type": "podbor", "list": [
      {"barcode": "X", "quantity": 12, "user": "U7", "cell": "A-1"},
      {"barcode": "Y", "quantity": 4, "user": "U7", "cell": "A-1"},
      {"barcode": "X", "quantity": 3.5, "user": "U7", "cell": "A-1"},
      {"barcode": "X", "quantity": 1, "sn": "S1", "user": "U7"}]}])"),
            out);
}

TEST_F(OrdersOutTest, WorkedExampleInPackageRepresentation) {
  json out = orders(WORKED_EXAMPLE, 1000, "package");
  EXPECT_EQ(json::parse(R"([{"title": "Z-17", "type": "podbor", "list": [
      {"barcode": "P", "quantity": 2, "user": "U7", "cell": "A-1"},
      {"barcode": "X", "quantity": 3.5, "user": "U7", "cell": "A-1"},
      {"barcode": "X", "quantity": 1, "sn": "S1", "user": "U7"}]}])"),
            out);
  // The clean-up ran: the extracted document is gone.
  EXPECT_EQ(json::parse("[[0]]"), hh.rows("SELECT count(*) FROM DOCUMENTS"));
}

TEST_F(OrdersOutTest, PackageLineIsCountedOnceWhateverItsComponentsAndPlaces) {
  const struct {
    const char* name;
    const char* lines;
    const char* expected;  // [barcode, quantity, cell, user] per line
  } cases[] = {
      {"two cells", "(4, 1, 1, 2, 1), (4, 2, 1, 3, 1)", R"([["P", 2, "A-1", "U7"], ["P", 3, "B-1", "U7"]])"},
      {"two users", "(4, 1, 1, 2, 1), (4, 1, 2, 3, 1)", R"([["P", 2, "A-1", "U7"], ["P", 3, "A-1", "U8"]])"},
      {"one item listed twice", "(7, 1, 1, 2, 1)", R"([["R", 2, "A-1", "U7"]])"},
      {"counted twice in one cell", "(4, 1, 1, 2, 1), (4, 1, 1, 1, 1)", R"([["P", 3, "A-1", "U7"]])"},
      // A titled barcode without package rows is its own line under its own code.
      {"two titled barcodes without package rows", "(5, 1, 1, 2, 1), (8, 1, 1, 4, 1)",
       R"([["T", 2, "A-1", "U7"], ["T2", 4, "A-1", "U7"]])"},
      {"no barcode row at all", "(99, 1, 1, 2, 1)", R"([["", 2, "A-1", "U7"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    json got = json::array();
    for (const auto& line : lines_of(orders(c.lines, 1, "package")))
      got.push_back({line["barcode"], line["quantity"], line["cell"], line["user"]});
    EXPECT_EQ(json::parse(c.expected), got);
  }
}

TEST_F(OrdersOutTest, QuantitiesAreScaledBackIntoUnits) {
  const struct {
    const char* name;
    const char* representation;
    std::int64_t denominator;
    const char* lines;
    json quantity;
  } cases[] = {
      {"precision 0 gives plain sums", "item", 1, "(1, 1, 1, 5, 1), (1, 1, 1, 2, 1)", 7},
      {"precision 2, 250", "item", 100, "(1, 1, 1, 250, 1)", 2.5},
      {"precision 2, 300 is whole", "item", 100, "(1, 1, 1, 300, 1)", 3},
      {"reals that sum to a whole stay real", "item", 100, "(1, 1, 1, 150.5, 1), (1, 1, 1, 149.5, 1)", 3.0},
      {"package of two items, 1.5 packages", "package", 1000, "(4, 1, 1, 1500, 1)", 1.5},
      {"item counts of a package", "item", 1, "(7, 1, 1, 2, 1)", 14},
      // A barcode without a package row counts units already.
      {"titled barcode without package rows, item", "item", 10, "(5, 1, 1, 30, 1)", 3},
      {"untitled barcode without package rows, item", "item", 1, "(6, 1, 1, 3, 1)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    json list = lines_of(orders(c.lines, c.denominator, c.representation));
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ(c.quantity, list[0]["quantity"]);
    EXPECT_EQ(c.quantity.is_number_float(), list[0]["quantity"].is_number_float());
  }
}

TEST_F(OrdersOutTest, EmptySerialUserOrCellIsLeftOutButKeepsItsLine) {
  // Cell 3 and user 3 have empty texts; null cell and null user beside them.
  json list = lines_of(orders("(1, NULL, 1, 1, 1), (1, 3, 1, 2, 1), (1, 1, NULL, 4, 1), (1, 1, 3, 8, 1)", 1, "item"));
  EXPECT_EQ(json::parse(R"([
      {"barcode": "X", "quantity": 1, "user": "U7"},
      {"barcode": "X", "quantity": 2, "user": "U7"},
      {"barcode": "X", "quantity": 4, "cell": "A-1"},
      {"barcode": "X", "quantity": 8, "cell": "A-1"}])"),
            list);
}

TEST_F(OrdersOutTest, AffixesFrameCodesAndSerials) {
  OrdersOutOptions options = orders_out_options(
      json::parse(R"({"server": {"barcode-prefix": "#", "sn-suffix": "/"}})"));
  json list = lines_of(orders("(3, NULL, NULL, 1, 1)", 1, "item", options));
  EXPECT_EQ(json::parse(R"([{"barcode": "#X", "quantity": 1, "sn": "S1/"}])"), list);
}

TEST_F(OrdersOutTest, DocumentsWithTheSameTypeAndTitleGiveOneRecord) {
  hh.exec("INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (2, 'podbor', 'Z-17', 1), (3, 'prihod', 'Z-17', 1);");
  json out = orders("(1, NULL, NULL, 1, 1), (2, NULL, NULL, 2, 2), (2, NULL, NULL, 3, 3)", 1, "item");
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(json::parse(R"({"title": "Z-17", "type": "podbor", "list": [
      {"barcode": "X", "quantity": 1}, {"barcode": "Y", "quantity": 2}]})"),
            out[0]);
  EXPECT_EQ("prihod", out[1]["type"]);
}

TEST_F(OrdersOutTest, CleanUpRunsAlsoWithoutCountedLines) {
  json out = orders("(1, NULL, NULL, 0, 1), (1, NULL, NULL, NULL, 1)", 1, "item");
  EXPECT_EQ(json::array(), out);
  EXPECT_EQ(json::parse("[[0, 0]]"),
            hh.rows("SELECT (SELECT count(*) FROM DOCUMENTS), (SELECT count(*) FROM BARCODES)"));
}

TEST_F(OrdersOutTest, KeptClosedDocumentsAreExtractedAgain) {
  OrdersOutOptions keep = orders_out_options(json::parse(R"({"server": {"sync-format": {"remove_closed_orders": 0}}})"));
  EXPECT_FALSE(keep.remove_closed_orders);
  json first = orders("(1, NULL, NULL, 1, 1)", 1, "item", keep);
  json second = orders("", 1, "item", keep);
  EXPECT_EQ(1u, first.size());
  EXPECT_EQ(first, second);
}

TEST_F(OrdersOutTest, UnreadableDatabaseGivesNoOrders) {
  test::write_file(dir / "junk.db", std::string(4096, 'x'));
  DB db(dir / "junk.db");
  EXPECT_EQ(json::array(), get_orders(db, 1, "item", {}));
  EXPECT_NE(std::string::npos, captured.text().find("Database error: file is not a database"));
}

TEST(OrdersOutOptions, RemovalIsOnUnlessTheSettingIsFalsy) {
  const struct {
    const char* settings;
    bool remove;
  } cases[] = {
      {"{}", true},
      {R"({"server": {"sync-format": {"remove_closed_orders": false}}})", false},
      {R"({"server": {"sync-format": {"remove_closed_orders": null}}})", false},
      {R"({"server": {"sync-format": {"remove_closed_orders": ""}}})", false},
      {R"({"server": {"sync-format": {"remove_closed_orders": "no"}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(c.remove, orders_out_options(json::parse(c.settings)).remove_closed_orders);
  }
}

}  // namespace
}  // namespace hs
