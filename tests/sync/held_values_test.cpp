#include "sync/held_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace hs::held {
namespace {

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Every value a row packs comes back as SQLite gives it: integers at each
// byte length's edges, reals (a negative zero too), texts whose size goes
// in the tag and those whose size follows it, blobs with zero bytes, nulls.
TEST(HeldRow, GivesBackEveryValueAsSQLiteHoldsIt) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &raw));
  Db db(raw, &sqlite3_close);
  std::string sql = "SELECT ?";
  const std::int64_t integers[] = {0,    1,     -1,    127,     128,      -128,     -129,     255,
                                   256,  65535, 65536, 1 << 23, -(1 << 23), INT32_MAX, INT32_MIN,
                                   std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  const double reals[] = {0.5, -0.0, 1e300, -2.25};
  const std::string texts[] = {"", "a", std::string(30, 'x'), std::string(31, 'y'), std::string(300, 'z'),
                               std::string(70000, 'w'), "Молоко"};
  const std::string blob("\0\1\0", 3);
  const int count = static_cast<int>(std::size(integers) + std::size(reals) + std::size(texts) + 2);
  for (int i = 1; i < count; ++i) sql += ", ?";
  sqlite3_stmt* raw_stmt = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_stmt, nullptr));
  Stmt stmt(raw_stmt, &sqlite3_finalize);
  int at = 1;
  for (std::int64_t v : integers) sqlite3_bind_int64(stmt.get(), at++, v);
  for (double v : reals) sqlite3_bind_double(stmt.get(), at++, v);
  for (const std::string& v : texts) sqlite3_bind_text(stmt.get(), at++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  sqlite3_bind_blob(stmt.get(), at++, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  sqlite3_bind_null(stmt.get(), at++);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt.get()));

  Arena arena;
  std::string scratch;
  const char* row = held_row(stmt.get(), 0, count, arena, scratch);
  scratch.assign(scratch.size(), '\xff');  // the row is the arena's copy
  std::size_t slot = 0;
  for (std::int64_t v : integers) {
    Held h = held_cell(row, slot++);
    EXPECT_EQ(SQLITE_INTEGER, h.type);
    EXPECT_EQ(v, h.integer());
  }
  for (double v : reals) {
    Held h = held_cell(row, slot++);
    EXPECT_EQ(SQLITE_FLOAT, h.type);
    EXPECT_EQ(v, h.real());
    EXPECT_EQ(std::signbit(v), std::signbit(h.real()));
  }
  for (const std::string& v : texts) {
    Held h = held_cell(row, slot++);
    EXPECT_EQ(SQLITE_TEXT, h.type);
    EXPECT_TRUE(h.view() == v) << v.size();
  }
  Held b = held_cell(row, slot++);
  EXPECT_EQ(SQLITE_BLOB, b.type);
  EXPECT_TRUE(b.view() == blob);
  EXPECT_EQ(SQLITE_NULL, held_cell(row, slot++).type);
}

}  // namespace
}  // namespace hs::held
