#include "sync/merge.h"

#include "sync/handheld_db.h"
#include "sync/orders_out.h"
#include "support/file_size_limit.h"
#include "support/fixtures.h"

#include "core/config.h"
#include "core/log.h"
#include "core/thread.h"
#include "files/json_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace hs {
namespace {

using test::HandheldDb;
using test::TempDir;

struct Incoming {
  json goods = json::array();
  json orders = json::array();
  json users = json::array();
  json cells = json::array();
};

class MergeTest : public ::testing::Test {
 protected:
  // prepare_goods, build_db_records and write_database on the copy, as one
  // synchronisation runs them.
  // The catalogue rows returned view `merged_goods`, kept until the next
  // merge.
  RecordSets merge(Incoming in, std::int64_t multiplicator = 1, MergeOptions options = {}, bool write = true) {
    DB db(hh.path());
    merged_goods = prepare_goods(db, std::move(in.goods), in.orders, options);
    RecordSets sets = build_db_records(db, merged_goods, in.orders, in.users, in.cells, multiplicator, options);
    if (write) write_database(db, sets);
    return sets;
  }

  GoodsMap merged_goods;

  TempDir dir;
  test::CapturedLog captured{dir};
  HandheldDb hh{dir};
};

Incoming worked_example() {
  Incoming in;
  in.goods = json::parse(R"([
      {"barcode": "X", "title": "Milk"},
      {"barcode": "P", "title": "Box", "additional": {"_package_list": [
          {"barcode": "X", "quantity": 6}, {"barcode": "Y", "quantity": 2}]}},
      {"barcode": "Y", "title": "Cheese"}])");
  in.orders = json::parse(R"([{"title": 7, "list": [
      {"barcode": "X", "quantity": 5, "cell": "A-1"},
      {"barcode": "Z", "quantity": 1, "cell": "B-2"},
      {"barcode": "X", "sn": "S1", "quantity": 1, "cell": "A-1"}]}])");
  return in;
}

TEST_F(MergeTest, WorkedExampleRowByRow) {
  hh.exec("INSERT INTO CELLS (id, title) VALUES (1, 'A-1');");
  RecordSets sets = merge(worked_example());
  EXPECT_EQ(json::parse(R"([[1, "X", 0, null, null], [2, "S1", 0, null, null], [3, "P", 0, "Box", "{}"],
                            [4, "Y", 0, null, null], [5, "Z", 0, null, null]])"),
            json(sets.catalogue.barcodes));
  EXPECT_EQ(json::parse(R"([[1, "X", "Milk", "{}"], [4, "Y", "Cheese", "{}"], [5, "Z", "Z", "{}"]])"), json(sets.catalogue.items));
  // The last row is the package's component Y, listed before Y itself.
  EXPECT_EQ(json::parse("[[1, 1, 1, 1], [2, 2, 1, 1], [3, 3, 1, 6], [4, 4, 4, 1], [5, 5, 5, 1], [6, 3, 4, 2]]"),
            json(sets.catalogue.packages));
  EXPECT_EQ(json::parse(R"([[2, "B-2", null]])"), sets.cells);
  EXPECT_EQ(json::parse(R"([[1, "podbor", 7, "{}"]])"), sets.docs);
  EXPECT_EQ(json::parse(R"([[1, 1, 1, 5, "null"], [1, 5, 2, 1, "null"], [1, 2, 1, 1, "null"], [1, 1, 1, 0, null]])"),
            sets.docdetails);

  EXPECT_EQ(json::parse(R"([[1, "X", 0, null, null], [2, "S1", 0, null, null], [3, "P", 0, "Box", "{}"],
                            [4, "Y", 0, null, null], [5, "Z", 0, null, null]])"),
            hh.rows("SELECT id, barcode, manualMade, title, additional FROM BARCODES ORDER BY id"));
  EXPECT_EQ(json::parse(R"([[1, "podbor", "7", "{}", 0]])"),
            hh.rows("SELECT id, type, title, additional, closed FROM DOCUMENTS"));
  EXPECT_EQ(json::parse(R"([[1, 1, 1, 5, "null"], [1, 5, 2, 1, "null"], [1, 2, 1, 1, "null"], [1, 1, 1, 0, null]])"),
            hh.rows("SELECT docId, barcodeId, cellId, plan, additional FROM DOCDETAIL ORDER BY id"));
  EXPECT_EQ(json::parse("[[6, 3, 4, 2]]"), hh.rows("SELECT * FROM PACKAGES WHERE barcodeId = 3 AND itemId = 4"));
}

// An `additional` nested past the limit, with an integer past 64 bits that
// sends the file to the second parser, once crashed every exchange while
// it was written into the database. Now the file reads as unreadable; one
// at the limit is merged and stored whole.
TEST_F(MergeTest, GoodsFileNestedPastTheLimitIsUnreadableOneAtTheLimitIsStored) {
  const auto goods_file = [](std::size_t lists) {
    return R"([{"barcode": "X", "title": "Milk", "n": 123456789012345678901234567890, "additional": {"a": )" +
           std::string(lists, '[') + "1" + std::string(lists, ']') + "}}]";
  };
  const std::filesystem::path path = dir.path() / "goods.json";
  test::write_file(path, goods_file(50'000));
  EXPECT_EQ(json::object(), load_json_binary(path));
  EXPECT_NE(std::string::npos, captured.text().find("Unable to read/parse json file " + path.string() + ":"));

  // The goods list, its record and `additional` make three levels.
  test::write_file(path, goods_file(JSON_MAX_DEPTH - 3));
  Incoming in;
  in.goods = load_json_binary(path);
  ASSERT_TRUE(in.goods.is_array());
  const std::string stored = message_text(in.goods[0]["additional"]);
  merge(std::move(in));
  EXPECT_EQ(json::array({json::array({stored})}), hh.rows("SELECT additional FROM ITEMS WHERE extId = 'X'"));
}

TEST_F(MergeTest, StoredPackageNeverGetsAComponentWithoutItem) {
  // P (id 4) holds 6 of X; the new list adds W, which nothing describes,
  // and Y, a new item listed after P.
  hh.exec(R"(INSERT INTO ITEMS (id, extId, title, additional) VALUES (1, 'X', 'Milk', '{}');
    INSERT INTO BARCODES (id, barcode, title, additional) VALUES (1, 'X', NULL, NULL), (4, 'P', 'Box', '{}');
    INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 4, 1, 6);)");
  Incoming in;
  in.goods = json::parse(R"([
      {"barcode": "X", "title": "Milk"},
      {"barcode": "P", "title": "Box", "additional": {"_package_list": [
          {"barcode": "X", "quantity": 6}, {"barcode": "W", "quantity": 1}, {"barcode": "Y", "quantity": 2}]}},
      {"barcode": "Y", "title": "Cheese"},
      {"barcode": "Q", "title": "Crate", "additional": {"_package_list": [{"barcode": "W", "quantity": 3}]}}])");
  RecordSets sets = merge(in, 1, MergeOptions{true, true});
  ASSERT_TRUE(sets.packages_update.find(4));
  // Y draws item id 3 and package id 4 after P; its component row comes last.
  EXPECT_EQ(json::parse(R"([{"barcode": "X", "quantity": 6, "id": 3, "itemId": 1},
                            {"barcode": "Y", "quantity": 2, "id": 5, "itemId": 3}])"),
            *sets.packages_update.find(4));
  EXPECT_EQ(json::parse("[[0]]"), hh.rows("SELECT count(*) FROM PACKAGES WHERE itemId IS NULL"));
  EXPECT_EQ(json::parse("[[3, 4, 1, 6], [5, 4, 3, 2]]"),
            hh.rows("SELECT id, barcodeId, itemId, quantity FROM PACKAGES WHERE barcodeId = 4 ORDER BY id"));
  // Q, new, whose only component nothing describes: a package barcode, no rows.
  EXPECT_EQ(json::parse("[[0]]"),
            hh.rows("SELECT count(*) FROM PACKAGES JOIN BARCODES ON BARCODES.id = barcodeId WHERE barcode = 'Q'"));
}

TEST_F(MergeTest, UnknownCodeTheDatabaseHoldsKeepsItsRow) {
  for (bool update : {false, true}) {
    SCOPED_TRACE(update);
    TempDir other;
    HandheldDb fresh(other);
    fresh.exec(R"(INSERT INTO ITEMS (id, extId, title, additional) VALUES (1, 'K', 'Kept', '{"unit": "kg"}');
      INSERT INTO BARCODES (id, barcode) VALUES (1, 'K');
      INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1);)");
    Incoming in;
    in.orders = json::parse(R"([{"title": "D", "list": [{"barcode": "K", "quantity": 2}]}])");
    DB db(fresh.path());
    MergeOptions options{update, true};
    GoodsMap goods = prepare_goods(db, std::move(in.goods), in.orders, options);
    RecordSets sets = build_db_records(db, goods, in.orders, in.users, in.cells, 1, options);
    write_database(db, sets);
    EXPECT_EQ(json::parse(R"([[1, "K"]])"), fresh.rows("SELECT id, barcode FROM BARCODES"));
    EXPECT_EQ(json::parse(R"([[1, "K", "Kept", "{\"unit\": \"kg\"}"]])"), fresh.rows("SELECT id, extId, title, additional FROM ITEMS"));
    EXPECT_EQ(json::parse("[[1, 2]]"), fresh.rows("SELECT barcodeId, plan FROM DOCDETAIL"));
  }
}

TEST_F(MergeTest, NewCellsGoPastEveryStoredCellId) {
  // Two cells of one title: the title map shows only id 2.
  hh.exec("INSERT INTO CELLS (id, title) VALUES (1, 'A'), (2, 'A');");
  Incoming in;
  in.orders = json::parse(R"([{"title": "D", "list": [{"barcode": "X", "quantity": 1, "cell": "B"}]}])");
  in.cells = json::parse(R"([{"title": "C", "additional": {"zone": "Ц"}}, {"title": "B"}, {"title": "A"}])");
  RecordSets sets = merge(in);
  EXPECT_EQ(json::parse(R"([[3, "B", null], [4, "C", "{\"zone\": \"\\u0426\"}"]])"), sets.cells);
  EXPECT_EQ(json::parse("[[1, 3]]"), hh.rows("SELECT docId, cellId FROM DOCDETAIL"));
}

TEST_F(MergeTest, UsersAreMatchedByCodeThenTitleAndChangedOnce) {
  // USERS rows [id, extId, title, additional] before each case unless it
  // brings its own.
  const char* const STORED = "(1, '2001', 'Ann', 'x'), (2, '2002', NULL, 'x')";
  const struct {
    const char* name;
    const char* incoming;
    const char* expected;  // USERS rows [id, extId, title, additional] after the merge
    const char* stored = nullptr;
  } cases[] = {
      {"same code and title is left alone", R"([{"barcode": "2001", "title": "Ann"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2002", null, "x"]])"},
      {"code stored under another title", R"([{"barcode": "2001", "title": "Anna"}])",
       R"([[1, "2001", "Anna", null], [2, "2002", null, "x"]])"},
      {"title stored under another code", R"([{"barcode": "2009", "title": "Ann"}])",
       R"([[1, "2009", "Ann", null], [2, "2002", null, "x"]])"},
      {"no title matches a stored null title", R"([{"barcode": "2010"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2010", null, null]])"},
      {"a new code", R"([{"barcode": 3001, "title": "Cy"}, {"title": "No code"}, {"barcode": "", "title": "Empty"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2002", null, "x"], [3, "3001", "Cy", null]])"},
      {"a new code twice", R"([{"barcode": "3001", "title": "Cy"}, {"barcode": "3001", "title": "Cyril"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2002", null, "x"], [3, "3001", "Cyril", null]])"},
      {"the stored title twice", R"([{"barcode": "2001", "title": "Ann"}, {"barcode": "2001", "title": "Ann"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2002", null, "x"]])"},
      {"the stored title, then another", R"([{"barcode": "2001", "title": "Ann"}, {"barcode": "2001", "title": "Bo"}])",
       R"([[1, "2001", "Bo", null], [2, "2002", null, "x"]])"},
      {"a code kept under its stored title keeps its row from a later title takeover",
       R"([{"barcode": "2001", "title": "Ann"}, {"barcode": "2009", "title": "Ann"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2002", null, "x"], [3, "2009", "Ann", null]])"},
      {"a changed code twice with the same title",
       R"([{"barcode": "2001", "title": "Anna"}, {"barcode": "2001", "title": "Anna"}])",
       R"([[1, "2001", "Anna", null], [2, "2002", null, "x"]])"},
      {"a changed code twice, the last title wins",
       R"([{"barcode": "2001", "title": "Anna"}, {"barcode": "2001", "title": "Annie"}])",
       R"([[1, "2001", "Annie", null], [2, "2002", null, "x"]])"},
      {"a later record wins also when it names the stored title",
       R"([{"barcode": "2001", "title": "Anna"}, {"barcode": "2001", "title": "Ann"}])",
       R"([[1, "2001", "Ann", null], [2, "2002", null, "x"]])"},
      {"a row taken by title, then by code", R"([{"barcode": "2009", "title": "Ann"}, {"barcode": "2001", "title": "Bo"}])",
       R"([[1, "2009", "Ann", null], [2, "2002", null, "x"], [3, "2001", "Bo", null]])"},
      {"a row taken by title, then its old code with its old title",
       R"([{"barcode": "2009", "title": "Ann"}, {"barcode": "2001", "title": "Ann"}])",
       R"([[1, "2009", "Ann", null], [2, "2002", null, "x"], [3, "2001", "Ann", null]])"},
      {"a row taken by title, then its new code again",
       R"([{"barcode": "2009", "title": "Ann"}, {"barcode": "2009", "title": "Bo"}])",
       R"([[1, "2009", "Bo", null], [2, "2002", null, "x"]])"},
      {"a stored code twice: its later row changes, the earlier stays",
       R"([{"barcode": "2001", "title": "Cy"}, {"barcode": "2001", "title": "Dan"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2001", "Dan", null]])", "(1, '2001', 'Ann', 'x'), (2, '2001', 'Bo', 'x')"},
      {"a stored code twice under its title is left alone", R"([{"barcode": "2001", "title": "Bo"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2001", "Bo", "x"]])", "(1, '2001', 'Ann', 'x'), (2, '2001', 'Bo', 'x')"},
      {"a stored key twice, one row taken over: the other still holds it",
       R"([{"barcode": "2009", "title": "Ann"}, {"barcode": "2001", "title": "Ann"}])",
       R"([[1, "2001", "Ann", "x"], [2, "2009", "Ann", null]])", "(1, '2001', 'Ann', 'x'), (2, '2001', 'Ann', 'x')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hh.exec(std::string("DELETE FROM USERS; INSERT INTO USERS (id, extId, title, additional) VALUES ") +
            (c.stored ? c.stored : STORED) + ";");
    Incoming in;
    in.users = json::parse(c.incoming);
    merge(in);
    EXPECT_EQ(json::parse(c.expected), hh.rows("SELECT id, extId, title, additional FROM USERS ORDER BY id"));
  }
}

// Random stored users (duplicate codes among them) and random records over
// a few codes and titles: after the merge every code the records name
// stands on a row under its last record's title, and no code is on more
// rows than before (or one, when it was on none).
TEST_F(MergeTest, UsersKeepOneRowPerCodeWhateverTheOrder) {
  std::mt19937 random(11);
  const char* const codes[] = {"A", "B", "C", "D", "E"};
  const json titles[] = {"t1", "t2", "t3", nullptr};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  auto rows_by_code = [&] {
    std::map<std::string, std::vector<json>> out;
    for (const auto& row : hh.rows("SELECT extId, title FROM USERS ORDER BY id")) out[row[0]].push_back(row[1]);
    return out;
  };
  for (int trial = 0; trial < 200; ++trial) {
    std::string stored = "DELETE FROM USERS;";
    for (std::size_t id = 1, n = pick(5); id <= n; ++id) {
      const json& title = titles[pick(4)];
      stored += " INSERT INTO USERS (id, extId, title) VALUES (" + std::to_string(id) + ", '" + codes[pick(4)] +
                "', " + (title.is_null() ? "NULL" : "'" + title.get<std::string>() + "'") + ");";
    }
    hh.exec(stored);
    auto before = rows_by_code();
    Incoming in;
    std::map<std::string, json> last_title;
    for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i) {
      json record = {{"barcode", codes[pick(5)]}};
      const json& title = titles[pick(4)];
      if (!title.is_null()) record["title"] = title;
      last_title[record["barcode"]] = title;
      in.users.push_back(record);
    }
    SCOPED_TRACE(stored + " <- " + in.users.dump());
    merge(in);
    auto after = rows_by_code();
    for (const auto& [code, title] : last_title) {
      SCOPED_TRACE(code);
      const auto& on = after[code];
      EXPECT_NE(on.end(), std::find(on.begin(), on.end(), title));
      EXPECT_LE(on.size(), std::max<std::size_t>(1, before[code].size()));
    }
  }
}

TEST(PlanQuantity, IsTheQuantityTimesTheMultiplicatorWithoutFloatNoise) {
  const struct {
    json quantity;
    std::int64_t multiplicator;
    json plan;
  } cases[] = {
      {0.29, 100, 29.0},  {1.5, 100, 150.0}, {"3", 100, 300},  {"1.5", 100, 150.0}, {5, 1, 5},
      {nullptr, 100, 0},  {0.1, 1000, 100.0}, {1.005, 100, 100.49999999999999}, {" 2 ", 10, 20},
      {"abc", 100, 0},    {2.5, 1, 2.5},      {1.1, 10000000, 11000000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantity.dump() + " x " + std::to_string(c.multiplicator));
    json plan = plan_quantity(c.quantity, c.multiplicator);
    EXPECT_EQ(c.plan, plan);
    EXPECT_EQ(c.plan.is_number_float(), plan.is_number_float());
  }
}

TEST_F(MergeTest, GoodsMapGathersEveryCodeTheDataNames) {
  const std::string gs(1, '\x1d');
  const std::string gs1 = "0104600000000017" "21SER" + gs + "93AB";
  const struct {
    const char* name;
    json goods;
    json line;
    MergeOptions options;
    std::vector<std::string> codes;
  } cases[] = {
      {"two records without barcode are one entry", json::parse(R"([{"title": "A"}, {"barcode": "", "title": "B"}])"),
       nullptr, {}, {"EMPTYBARCODE"}},
      {"GS1 serial without barcode", json::array(), {{"sn", gs1}, {"quantity", 1}}, {}, {"04600000000017"}},
      {"GS1 serial, setting off", json::array(), {{"sn", gs1}, {"quantity", 1}}, {false, false}, {"EMPTYBARCODE"}},
      {"serial without separator", json::array(), {{"sn", "0104600000000017" "21SER"}}, {}, {"EMPTYBARCODE"}},
      {"numeric code", json::parse(R"([{"barcode": 4600}])"), {{"barcode", 4600}}, {}, {"4600"}},
      {"component alone gets no entry",
       json::parse(R"([{"barcode": "P", "additional": {"_package_list": [{"barcode": "C", "quantity": 1}]}}])"),
       nullptr, {}, {"P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incoming in;
    in.goods = c.goods;
    if (!c.line.is_null()) in.orders = json::array({{{"title", "D"}, {"list", json::array({c.line})}}});
    DB db(hh.path());
    GoodsMap goods = prepare_goods(db, std::move(in.goods), in.orders, c.options);
    std::vector<std::string> codes;
    for (const auto& [code, entry] : goods) codes.push_back(code);
    EXPECT_EQ(c.codes, codes);
  }
}

// The line is made in windows on several threads, alone or in the pass
// that takes the records' fields out; it must read as the records one
// after another, each as the console shows it, whatever the count.
TEST(GoodsLine, IsEveryRecordInOrderWhateverTheWindows) {
  const std::size_t window = parallel_parts_max() * 8192;
  for (std::size_t count : {std::size_t(0), std::size_t(1), window - 1, 2 * window + 3}) {
    SCOPED_TRACE(count);
    json goods = json::array();
    for (std::size_t i = 0; i < count; ++i)
      // Some titles hold DEL and a C1 control, which the console line escapes.
      goods.push_back(i % 3 ? json{{"barcode", std::to_string(i)},
                                   {"title", "Молоко\t" + std::string(i % 5 == 1 ? "\x7f\xc2\x85" : "") + std::to_string(i)}}
                            : json(i % 2 ? json(nullptr) : json(i)));
    std::string expected = "GOODS --> [device] [";
    for (std::size_t i = 0; i < count; ++i) expected += (i ? ", " : "") + printable(compact_text(goods[i]));
    expected += "]";
    EXPECT_EQ(expected, goods_line(goods).text());
    GoodsAhead ahead = goods_ahead(json(goods)).get();
    EXPECT_EQ(expected, ahead.line.text());
    EXPECT_EQ(count ? count / 3 * 2 + (count % 3 == 2) : 0, ahead.map.size());
  }
}

TEST_F(MergeTest, LaterGoodsRecordReplacesTheEntryInItsPlace) {
  Incoming in;
  in.goods = json::parse(R"([{"title": "A", "additional": {"n": 1, "_package_list": null}}, {"barcode": "X"},
                             {"barcode": "", "title": "B", "additional": {"_package_list": []}}])");
  DB db(hh.path());
  GoodsMap goods = prepare_goods(db, std::move(in.goods), in.orders, {});
  ASSERT_EQ(2u, goods.size());
  EXPECT_EQ("EMPTYBARCODE", goods.begin()->first);
  EXPECT_EQ("B", goods.begin()->second.title());
  EXPECT_EQ("{}", goods.begin()->second.additional());
  EXPECT_EQ("", goods.find("X")->title());
  EXPECT_TRUE(in.goods.empty());
}

// Synchronisations running at the same time share the goods file's
// records: read in place, they give the map that consuming them gives.
TEST_F(MergeTest, SharedGoodsGiveTheSameMapAndStayAsTheyWere) {
  const char* text = R"([
      {"barcode": "P", "title": "Паллета", "additional": {"kind": "p", "_package_list": [{"barcode": "X", "quantity": 2}]}},
      {"barcode": "X", "title": "A", "additional": {"_package_list": "not a list", "n": 1}},
      {"barcode": "Y", "title": null, "additional": {"_package_list": []}},
      {"barcode": "Y", "title": 5, "additional": "text"},
      7, {"title": "E"}])";
  const json goods = json::parse(text);
  DB db(hh.path());
  json owned_orders = json::array(), shared_orders = json::array();
  GoodsMap owned = prepare_goods(db, json::parse(text), owned_orders, {});
  GoodsMap shared = prepare_goods(db, goods, goods_line(goods), shared_orders, {});
  EXPECT_EQ(json::parse(text), goods);
  ASSERT_EQ(4u, owned.size());
  ASSERT_EQ(owned.size(), shared.size());
  auto a = owned.begin();
  for (auto b = shared.begin(); b != shared.end(); ++a, ++b) {
    SCOPED_TRACE(a->first);
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->second.title(), b->second.title());
    EXPECT_EQ(a->second.additional(), b->second.additional());
    EXPECT_EQ(a->second.package_list(), b->second.package_list());
    EXPECT_EQ(a->second.id, b->second.id);
  }
  EXPECT_EQ("{\"kind\": \"p\"}", shared.find("P")->additional());
  EXPECT_EQ("{\"n\": 1}", shared.find("X")->additional());
}

// The goods file's records made ready once for the synchronisations that
// share them give the line and the map the records themselves give,
// whatever the windows, and the map only views them: they stay as made.
TEST_F(MergeTest, SharedGoodsMadeReadyGiveTheSameMapAndLine) {
  const std::string text = R"([
      {"barcode": "P", "title": "Паллета", "additional": {"kind": "p", "_package_list": [{"barcode": "X", "quantity": 2}]}},
      {"barcode": "X", "title": "A", "additional": {"_package_list": "not a list", "n": 1, "n": 2.0}},
      {"barcode": "Y", "title": null, "additional": {"_package_list": []}},
      {"barcode": "Y", "title": 5, "additional": "text"},
      7, {"title": "E\u0001\t"}, {"barcode": 12, "title": ["x"]}])";
  std::string many = "[";
  const std::size_t count = 2 * parallel_parts_max() * 8192 + 3;
  for (std::size_t i = 0; i < count; ++i)
    many += (i ? ", " : "") + (i % 7 ? "{\"barcode\": \"" + std::to_string(i % 1000) + "\", \"title\": \"Молоко " +
                                           std::to_string(i) + "\", \"additional\": {\"n\": " + std::to_string(i) + "}}"
                                     : std::string("null"));
  many += "]";
  DB db(hh.path());
  for (const std::string& goods_text : {text, many}) {
    const json goods = json::parse(goods_text);
    const SharedGoods shared = shared_goods(JsonList::parse(goods_text));
    EXPECT_TRUE(shared.list);
    EXPECT_EQ(goods_line(goods).text(), shared.line->text());
    // Kept in a file between prints, the line is the same.
    test::TempDir spill;
    const SharedGoods spilled = shared_goods(JsonList::parse(goods_text), spill.path());
    ASSERT_TRUE(spilled.line->spilled);
    EXPECT_TRUE(spilled.line->pieces.empty());
    EXPECT_EQ(goods_line(goods).text(), spilled.line->text());
    // A file that takes no more part way leaves the rest in memory.
    const SharedGoods half = [&] {
      test::FileSizeLimit limit(64 << 10);
      return shared_goods(JsonList::parse(goods_text), spill.path());
    }();
    EXPECT_EQ(goods_text.size() < (64 << 10), half.line->spilled != nullptr);
    EXPECT_EQ(goods_line(goods).text(), half.line->text());
    GoodsAhead ahead = goods_ahead(shared).get();
    EXPECT_TRUE(ahead.line.pieces.empty());
    json orders = json::array();
    GoodsMap owned = prepare_goods(db, json(goods), orders, {});
    ASSERT_EQ(owned.size(), ahead.map.size());
    auto a = owned.begin();
    for (auto b = ahead.map.begin(); b != ahead.map.end(); ++a, ++b) {
      ASSERT_EQ(a->first, b->first);
      ASSERT_EQ(compact_text(a->second.title()), compact_text(b->second.title()));
      ASSERT_EQ(a->second.additional(), b->second.additional());
      ASSERT_EQ(compact_text(a->second.package_list()), compact_text(b->second.package_list()));
      ASSERT_EQ(a->second.described, b->second.described);
    }
    // Entries given values of their own leave the shared records as made.
    std::vector<std::string> made;
    for (const SharedGoodsRecord& r : shared.records)
      made.push_back(compact_text(r.texts.title_json()) + std::string(r.texts.additional()));
    for (auto& [code, entry] : ahead.map) {
      entry.set({nullptr, "{}", nullptr});
      ASSERT_EQ("{}", entry.additional());
      ASSERT_TRUE(entry.title().is_null());
    }
    for (std::size_t i = 0; i < made.size(); ++i)
      ASSERT_EQ(made[i], compact_text(shared.records[i].texts.title_json()) + std::string(shared.records[i].texts.additional()));
  }
  EXPECT_FALSE(shared_goods(JsonList(json::object())).list);
}

TEST_F(MergeTest, SerialsPlanOneLineEachAndOneZeroLinePerCell) {
  hh.exec(R"(INSERT INTO ITEMS (id, extId) VALUES (1, 'X');
    INSERT INTO BARCODES (id, barcode) VALUES (1, 'X'), (2, 'S0');
    INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 2, 1, 1);)");
  Incoming in;
  in.orders = json::parse(R"([{"title": "D", "list": [
      {"barcode": "X", "sn": "S1", "quantity": 1, "cell": "A"},
      {"barcode": "X", "sn": "S1", "quantity": 1, "cell": "B"},
      {"barcode": "X", "sn": "S2", "quantity": 1, "cell": "A"},
      {"barcode": "X", "sn": "S0", "quantity": 1, "cell": "A"}]}])");
  RecordSets sets = merge(in);
  // S0 is stored for X already: its row is reused.
  EXPECT_EQ(json::parse(R"([[3, "S1", 0, null, null], [4, "S2", 0, null, null]])"), json(sets.catalogue.barcodes));
  EXPECT_EQ(json::parse("[[3, 3, 1, 1], [4, 4, 1, 1]]"), json(sets.catalogue.packages));
  EXPECT_EQ(json::parse(R"([[1, 3, 1, 1, "null"], [1, 1, 1, 0, null], [1, 3, 2, 1, "null"], [1, 1, 2, 0, null],
                            [1, 4, 1, 1, "null"], [1, 2, 1, 1, "null"]])"),
            sets.docdetails);
}

TEST_F(MergeTest, DocumentsAreWrittenOnceTheyAreNew) {
  hh.exec("INSERT INTO DOCUMENTS (id, type, title) VALUES (1, 'podbor', 'Old'), (3, 'prihod', '9');");
  const struct {
    const char* name;
    const char* goods;
    const char* orders;
    const char* docs;  // expected DOCUMENTS rows written
  } cases[] = {
      {"without lines and goods nothing is written", "[]", R"([{"title": "A"}, {"title": "B", "list": null}])", "[]"},
      {"without lines, with goods", R"([{"barcode": "G"}])", R"([{"title": "A", "list": []}])",
       R"([[2, "podbor", "A", "{}"]])"},
      {"stored key is skipped, same title of another type is not",
       R"([{"barcode": "G"}])", R"([{"title": "Old"}, {"title": "Old", "type": "prihod"}, {"title": 9, "type": "prihod"}])",
       R"([[2, "prihod", "Old", "{}"]])"},
      {"twice the same new document", R"([{"barcode": "G"}])", R"([{"title": "N"}, {"title": "N", "additional": [1]}])",
       R"([[2, "podbor", "N", "{}"], [4, "podbor", "N", "[1]"]])"},
      {"without a title the id is the title", R"([{"barcode": "G"}])", R"([{"type": null, "additional": null}])",
       R"([[2, "podbor", 2, "{}"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incoming in;
    in.goods = json::parse(c.goods);
    in.orders = json::parse(c.orders);
    EXPECT_EQ(json::parse(c.docs), merge(in, 1, {}, false).docs);
  }
}

TEST_F(MergeTest, UpdateGoodsRewritesChangedItemsAndPackageTitles) {
  hh.exec(R"(INSERT INTO ITEMS (id, extId, title, additional) VALUES (1, 'X', 'Milk', '{}'), (2, 'Y', 'Cheese', '{}');
    INSERT INTO BARCODES (id, barcode, title, additional) VALUES (1, 'X', NULL, NULL), (2, 'Y', NULL, NULL),
      (3, 'P', 'Box', '{}');
    INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 2, 2, 1), (3, 3, 1, 6);)");
  Incoming in;
  in.goods = json::parse(R"([{"barcode": "X", "title": "Milk"}, {"barcode": "Y", "title": "Сыр"},
      {"barcode": "P", "title": "Box", "additional": {"_package_list": [{"barcode": "X", "quantity": 6}]}}])");
  for (bool update : {false, true}) {
    SCOPED_TRACE(update);
    RecordSets sets = merge(in, 1, MergeOptions{update, true}, false);
    std::vector<std::int64_t> ids;
    for (const auto& [id, change] : sets.items_update) ids.push_back(id);
    // A package has no ITEMS row to compare with, so its title is written
    // at every synchronisation; its components are unchanged.
    const std::vector<std::int64_t> expected = update ? std::vector<std::int64_t>{2, 3} : std::vector<std::int64_t>{};
    EXPECT_EQ(expected, ids);
    EXPECT_TRUE(sets.packages_update.empty());
  }
  merge(in, 1, MergeOptions{true, true});
  EXPECT_EQ(json::parse(R"([["\u0421\u044b\u0440"]])"), hh.rows("SELECT title FROM ITEMS WHERE id = 2"));
}

}  // namespace
}  // namespace hs

namespace hs {
namespace {

// Three synchronisations of one copy with the same accounting data, on a
// small generated catalogue with serials, packages and open documents.
TEST(RepeatedSync, CatalogueDoesNotGrow) {
  for (bool update : {false, true}) {
    SCOPED_TRACE(update);
    TempDir dir;
    test::CapturedLog captured(dir);
    test::make_handheld_db("--out '" + (dir / "hh.db").string() +
                           "' --goods 300 --serials 20 --packages 20 --closed-docs 5 --open-docs 5 --lines 10"
                           " --cells 20 --users 5 --precision 2 --exchange-dir '" +
                           (dir / "in").string() + "' --in-goods 300 --in-orders 5 --in-lines 10 --in-users 10 --in-cells 20");
    auto load = [&](const char* name) { return parse_json(test::read_file(dir / "in" / name)); };
    HandheldDb check = HandheldDb::existing(dir / "hh.db");
    json counts_seen = json::array();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      json goods = load("goods.json"), orders = load("orders_in.json");
      DB db(dir / "hh.db");
      json out = get_orders(db, 100, "item", {});
      EXPECT_EQ(round == 0 ? 5u : 0u, out.size());
      MergeOptions options{update, true};
      GoodsMap map = prepare_goods(db, std::move(goods), orders, options);
      write_database(db, build_db_records(db, map, orders, load("users.json"), load("cells.json"), 100, options));
      db.close();
      EXPECT_EQ(json::array(), check.rows("SELECT barcode FROM BARCODES GROUP BY barcode HAVING count(*) > 1"));
      EXPECT_EQ(json::array(), check.rows("SELECT extId FROM ITEMS GROUP BY extId HAVING count(*) > 1"));
      EXPECT_EQ(json::array(), check.rows("SELECT extId FROM USERS GROUP BY extId HAVING count(*) > 1"));
      EXPECT_EQ(json::parse("[[0]]"), check.rows("SELECT count(*) FROM PACKAGES WHERE itemId IS NULL"));
      json counts = check.rows("SELECT (SELECT count(*) FROM BARCODES), (SELECT count(*) FROM ITEMS),"
                               " (SELECT count(*) FROM PACKAGES), (SELECT count(*) FROM DOCUMENTS),"
                               " (SELECT count(*) FROM DOCDETAIL), (SELECT count(*) FROM CELLS),"
                               " (SELECT count(*) FROM USERS)");
      if (round > 0) {
        EXPECT_EQ(counts_seen.back(), counts);
      }
      counts_seen.push_back(counts);
    }
  }
}

}  // namespace
}  // namespace hs
