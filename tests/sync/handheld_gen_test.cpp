#include "support/handheld_gen.h"

#include "support/temp_dir.h"
#include "sync/dbo.h"
#include "sync/gs1.h"
#include "sync/handheld_db.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hs {
namespace {

using test::GenOptions;
using test::TempDir;

// The generator is read through the server's own database access: what the
// tests built on it take for granted must hold there.

GenOptions small_catalogue() {
  GenOptions o;
  o.goods = 200, o.serials = 30, o.packages = 12, o.cells = 20, o.users = 5;
  o.closed_docs = 3, o.open_docs = 3, o.lines = 6, o.precision = 3;
  o.in_goods = 60, o.overlap = 25, o.in_packages = 8, o.packages_overlap = 4;
  o.in_users = 8, o.in_cells = 6, o.in_orders = 4, o.orders_overlap = 2, o.in_lines = 30;
  o.seed = 42;
  return o;
}

TEST(GeneratedData, SameOptionsGiveTheSameBytesAndCodesHoldAcrossSeeds) {
  TempDir dir;
  GenOptions o = small_catalogue();
  test::write_handheld_db(o, dir / "a.db");
  test::write_handheld_db(o, dir / "b.db");
  EXPECT_EQ(test::read_file(dir / "a.db"), test::read_file(dir / "b.db"));
  EXPECT_EQ(test::make_exchange_data(o).orders, test::make_exchange_data(o).orders);
  GenOptions other = o;
  other.seed = 43;
  test::write_handheld_db(other, dir / "c.db");
  EXPECT_NE(test::read_file(dir / "a.db"), test::read_file(dir / "c.db"));
  test::HandheldDb a = test::HandheldDb::existing(dir / "a.db"), c = test::HandheldDb::existing(dir / "c.db");
  const char* items = "SELECT id, extId FROM ITEMS ORDER BY id";
  EXPECT_EQ(a.rows(items), c.rows(items));
}

TEST(GeneratedData, ExchangeFilesOverlapTheDatabaseAsAsked) {
  TempDir dir;
  test::CapturedLog captured(dir);
  const GenOptions o = small_catalogue();
  test::write_handheld_db(o, dir / "hh.db");
  const auto data = test::make_exchange_data(o);
  DB db(dir / "hh.db");
  const IdMap& barcodes = db.barcodes();

  int plain = 0, packages = 0;
  for (const auto& record : data.goods) {
    bool package = record["additional"].contains("_package_list");
    int position = package ? packages++ : plain++;
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(position < (package ? o.packages_overlap : o.overlap), barcodes.find(record["barcode"]).has_value());
  }
  EXPECT_EQ(o.in_goods, plain);
  EXPECT_EQ(o.in_packages, packages);

  const IdMap users = db.users_barcodes();
  for (std::size_t u = 0; u < data.users.size(); ++u)
    EXPECT_EQ(u < 5, users.find(data.users[u]["barcode"]).has_value()) << u;
  for (const auto& cell : data.cells) EXPECT_TRUE(db.cells().find(cell["title"])) << cell;
  for (std::size_t n = 0; n < data.orders.size(); ++n) {
    std::string key = data.orders[n].value("type", "podbor") + "|" + data.orders[n]["title"].get<std::string>();
    EXPECT_EQ(n < 2, db.documents().count(key) == 1) << key;
  }

  // The overlap begins with goods the open documents still use after the
  // clean-up.
  db.clean_db();
  DB cleaned(dir / "hh.db");
  auto first_plain = std::find_if(data.goods.begin(), data.goods.end(),
                                  [](const json& g) { return !g["additional"].contains("_package_list"); });
  ASSERT_NE(data.goods.end(), first_plain);
  EXPECT_TRUE(cleaned.barcodes().find((*first_plain)["barcode"]));
}

TEST(GeneratedData, Gs1SerialsNameTheirItem) {
  TempDir dir;
  test::CapturedLog captured(dir);
  GenOptions o = small_catalogue();
  o.gs1_percent = 100, o.sn_percent = 60;
  test::write_handheld_db(o, dir / "hh.db");
  DB db(dir / "hh.db");
  const json serials = test::HandheldDb::existing(dir / "hh.db")
                          .rows("SELECT b.id, b.barcode, i.extId FROM BARCODES b JOIN PACKAGES p ON p.barcodeId = b.id"
                                " JOIN ITEMS i ON i.id = p.itemId WHERE b.id > 200 AND b.title IS NULL");
  ASSERT_EQ(static_cast<std::size_t>(o.serials), serials.size());
  for (const auto& row : serials) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row[2].get<std::string>(), parse_sn(row[1]));
    EXPECT_EQ(row[0], db.serials().find_text(row[2].get<std::string>() + "|" + row[1].get<std::string>()));
  }
  int without_barcode = 0;
  for (const auto& document : test::make_exchange_data(o).orders)
    for (const auto& line : document["list"])
      if (line.contains("sn") && !line.contains("barcode")) {
        ++without_barcode;
        EXPECT_TRUE(parse_sn(line["sn"])) << line;
      }
  EXPECT_GT(without_barcode, 0);
}

// The stored `additional` texts are in the server's form, so only the goods
// meant to differ count as outdated.
TEST(GeneratedData, OnlyChangedGoodsAreOutdated) {
  for (int changed : {0, 100}) {
    SCOPED_TRACE(changed);
    TempDir dir;
    test::CapturedLog captured(dir);
    GenOptions o = small_catalogue();
    o.changed_percent = changed;
    test::write_handheld_db(o, dir / "hh.db");
    DB db(dir / "hh.db");
    int plain = 0;
    for (const auto& record : test::make_exchange_data(o).goods) {
      if (record["additional"].contains("_package_list") || plain++ >= o.overlap) continue;
      json stored{{"title", record["title"]}, {"additional", message_text(record["additional"])}};
      EXPECT_EQ(changed == 100, db.is_outdated_item(*db.barcodes().find(record["barcode"]), stored)) << record;
    }
  }
}

TEST(GeneratedData, FlagsOutOfRangeAreRefused) {
  const char* bad[] = {"--goods 5 --in-goods 20 --overlap 9", "--precision 8", "--sn-percent 101", "--bogus 1",
                       "--package-order sideways", "--goods x", "--orders-overlap 1 --in-orders 1"};
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    EXPECT_THROW(test::parse_gen_args(test::split_args(args)), std::invalid_argument);
  }
  EXPECT_EQ(std::vector<std::string>({"--out", "/tmp/a b.db", "--goods", "3"}),
            test::split_args("--out '/tmp/a b.db'  --goods 3"));
}

}  // namespace
}  // namespace hs
