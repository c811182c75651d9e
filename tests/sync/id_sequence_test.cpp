#include "sync/id_sequence.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

TEST(GimmeId, FillsGapsAndNeverRepeats) {
  const struct {
    std::vector<std::int64_t> used;
    std::int64_t start;
    std::vector<std::int64_t> first;
  } cases[] = {
      {{}, 0, {1, 2, 3}},
      {{1, 2, 4}, 0, {3, 5, 6}},
      {{4, 2, 1, 2}, 0, {3, 5, 6}},
      {{1, 2, 3}, 0, {4, 5, 6}},
      {{5, 7}, 4, {6, 8, 9}},
      {{-3, 0, 2}, 0, {1, 3, 4}},
  };
  for (const auto& c : cases) {
    IdSequence ids = gimme_id(c.used, c.start);
    std::vector<std::int64_t> got;
    for (std::size_t i = 0; i < c.first.size(); ++i) got.push_back(ids.next());
    EXPECT_EQ(c.first, got);
  }
}

}  // namespace
}  // namespace hs
