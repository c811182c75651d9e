#include "exchange/replies.h"

#include "core/config.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

TEST(Replies, OpenFileLengthMustBeAWholeByteCountTheEndpointCouldTakeIn) {
  constexpr std::uint64_t LARGEST = 3000;
  const struct {
    json length;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {0, 0},           {10, 10},          {10.0, 10},           {3000, 3000},          {3000.0, 3000},
      {-1, {}},         {1.5, {}},         {"10", {}},           {true, {}},            {nullptr, {}},
      {3001, {}},       {3000.5, {}},      {json::array(), {}},  {-0.5, {}},            {1e300, {}},
      {json(9223372036854775808ull), {}},  {json(-9223372036854775807ll - 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.dump());
    EXPECT_EQ(c.bytes, announced_length(c.length, LARGEST));
  }
}

TEST(Replies, LargestCopyIsWhatOneIncomingMessageHoldsInBase64) {
  EXPECT_EQ(WS_MAX_MESSAGE / 4 * 3, largest_pulled_copy(json::object()));
  EXPECT_EQ(750u, largest_pulled_copy({{"server", {{"connection", {{"max_incoming_bytes", 1000}}}}}}));
  EXPECT_EQ(WS_MAX_MESSAGE / 4 * 3,
            largest_pulled_copy({{"server", {{"connection", {{"max_incoming_bytes", WS_MAX_MESSAGE * 2}}}}}}));
}

}  // namespace
}  // namespace hs
