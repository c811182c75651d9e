#include "sync/ordered_map.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace hs {
namespace {

using Codes = OrderedMap<std::string, std::size_t>;

// Keys put in by their precomputed hashes, slots asked for ahead as a bulk
// fill asks, against the same keys put in one by one: the same entries in
// the same order, the later value kept, every key found again, and values
// taken early still in place after the index has grown many times.
TEST(OrderedMap, KeysPutInByTheirHashesActAsKeysPutInOneByOne) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    keys.push_back("code" + std::to_string(i));
    if (i % 7 == 3) keys.push_back("code" + std::to_string(i / 2));  // one met before
    if (i % 11 == 5) keys.push_back(keys.back());                    // twice in a row
  }
  Codes plain, hashed;
  hashed.prefetch(Codes::hash_of(keys[0]));  // no index yet
  std::vector<bool> fresh;
  const std::size_t* first = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 4 < keys.size()) hashed.prefetch(Codes::hash_of(keys[i + 4]));
    plain[keys[i]] = i;
    std::string key = keys[i];
    auto [value, inserted] = hashed.try_emplace_hashed(std::move(key), Codes::hash_of(keys[i]));
    *value = i;
    fresh.push_back(inserted);
    if (i == 0) first = value;
  }
  ASSERT_EQ(plain.size(), hashed.size());
  auto a = plain.begin();
  for (auto b = hashed.begin(); b != hashed.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->second, b->second);
    EXPECT_EQ(&b->second, hashed.find(b->first));
  }
  EXPECT_EQ(first, hashed.find("code0"));
  EXPECT_EQ(0u, *first);
  // New exactly where a key is met the first time.
  std::unordered_set<std::string> met;
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(met.insert(keys[i]).second, fresh[i]) << keys[i] << " at " << i;
}

}  // namespace
}  // namespace hs
