#include "sync/merge.h"

#include "sync/handheld_db.h"

#include "core/thread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hs {
namespace {

using test::HandheldDb;
using test::TempDir;

// The goods line goes to standard output; here it is a few megabytes.
class QuietConsole {
 public:
  QuietConsole() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    close(nowhere);
  }
  ~QuietConsole() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  int saved_;
};

// The goods map is filled in windows of records cut into parts on several
// threads, whose bounds fall on multiples of 1024 records (but within a
// short last window): codes met again at those multiples cross them
// wherever they are. Others come back from far earlier, as the last record
// and after a record that makes no entry. Each code keeps the place of its
// first record and takes the last one's fields, and is found by lookup,
// owned records or shared alike; a code the copy holds has its id.
TEST(GoodsMap, RepeatedCodesKeepTheirFirstPlaceAcrossPartsAndWindows) {
  const std::size_t count = 2 * parallel_parts_max() * 8192 + 3;
  std::vector<std::size_t> code_of(count);  // record -> the record whose code it has
  for (std::size_t i = 0; i < count; ++i) {
    code_of[i] = i;
    if (i % 1024 == 0 && i > 0) code_of[i] = code_of[i - 1];
    if (i % 4096 == 1 && i > 1) code_of[i] = code_of[i / 2];
  }
  code_of[count - 1] = 0;
  code_of[count - 2] = code_of[count - 4];
  const std::size_t not_a_record = count - 3;

  json goods = json::array();
  for (std::size_t i = 0; i < count; ++i)
    goods.push_back(i == not_a_record ? json(7)
                                      : json{{"barcode", "c" + std::to_string(code_of[i])},
                                             {"title", "t" + std::to_string(i)},
                                             {"additional", {{"n", i}}}});
  // What the map must be: codes in the order first met, each with its last record.
  std::vector<std::string> order;
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == not_a_record) continue;
    const std::string code = "c" + std::to_string(code_of[i]);
    if (!last.count(code)) order.push_back(code);
    last[code] = i;
  }

  TempDir dir;
  test::CapturedLog captured{dir};
  HandheldDb hh{dir};
  // Every third code is stored, under an id of its own.
  hh.exec("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 3 FROM n WHERE k + 3 < " + std::to_string(count) +
          ") INSERT INTO BARCODES (id, barcode) SELECT k + 7, 'c' || k FROM n;");
  auto stored_id = [](const std::string& code) -> std::optional<std::int64_t> {
    const std::int64_t k = std::stoll(code.substr(1));
    if (k % 3) return std::nullopt;
    return k + 7;
  };
  DB db(hh.path());
  json owned_orders = json::array(), shared_orders = json::array();
  GoodsMap shared = prepare_goods(db, goods, GoodsLine{}, shared_orders, {});
  GoodsMap owned = [&] {
    QuietConsole quiet;
    return prepare_goods(db, json(goods), owned_orders, {});
  }();
  for (const GoodsMap* map : {&owned, &shared}) {
    SCOPED_TRACE(map == &owned ? "owned" : "shared");
    ASSERT_EQ(order.size(), map->size());
    // The first entry that differs, if any: one wrong step spoils the rest.
    std::size_t at = 0;
    for (const auto& [code, entry] : *map) {
      const std::string i = std::to_string(last[code]);
      if (code != order[at] || entry.title() != "t" + i || entry.additional() != "{\"n\": " + i + "}" ||
          map->find(code) != &entry || entry.id != stored_id(code)) {
        ADD_FAILURE() << "entry " << at << ": " << code << " " << entry.title() << " " << entry.additional() << " id "
                      << entry.id.value_or(-1) << ", expected " << order[at] << " t" << last[order[at]];
        break;
      }
      ++at;
    }
  }
}

}  // namespace
}  // namespace hs
