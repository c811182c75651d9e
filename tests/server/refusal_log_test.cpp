#include "server/refusal_log.h"

#include "core/config.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalLog::Clock;

std::string address(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST(RefusalLog, AFewLinesAMinuteOnePerAddressThenOneSummary) {
  RefusalLog refusals;
  const Clock::time_point start = Clock::now();
  int lines = 0;
  // The same address again and again, then 999 others.
  for (int i = 0; i < 3; ++i) lines += refusals.admit(address(0), start);
  for (int i = 1; i < 1000; ++i) lines += refusals.admit(address(i), start + 1s);
  EXPECT_EQ(int(ACCESS_REFUSAL_LINES), lines);
  EXPECT_EQ(std::nullopt, refusals.summary(start + 59s)) << "the minute is not over";
  EXPECT_EQ("Access refused \u2026 and 997 more refusals from 996 addresses in the last minute",
            refusals.summary(start + 60s));
  EXPECT_EQ(std::nullopt, refusals.summary(start + 200s)) << "said once";

  // A new minute: lines again; the summary of one that ended between two
  // refusals comes with the first refusal after it.
  lines = 0;
  for (int i = 0; i < 7; ++i) lines += refusals.admit(address(i), start + 300s);
  EXPECT_EQ(int(ACCESS_REFUSAL_LINES), lines);
  EXPECT_TRUE(refusals.admit(address(0), start + 361s));
  EXPECT_EQ("Access refused \u2026 and 2 more refusals from 2 addresses in the last minute",
            refusals.summary(start + 361s));
  for (int i = 1; i < 6; ++i) refusals.admit(address(i), start + 362s);
  // The stop says what the minute under way held back.
  EXPECT_EQ("Access refused \u2026 and 1 more refusal from 1 address in the last minute", refusals.summary(std::nullopt));
  EXPECT_EQ(std::nullopt, refusals.summary(std::nullopt));
}

TEST(RefusalLog, AddressesPastTheBoundAreCountedAsMore) {
  RefusalLog refusals;
  const Clock::time_point start = Clock::now();
  const int total = int(ACCESS_REFUSAL_LINES + ACCESS_REFUSAL_ADDRESSES_COUNTED) + 10;
  for (int i = 0; i < total; ++i) refusals.admit("fd00::" + std::to_string(i), start);
  EXPECT_EQ("Access refused \u2026 and " + std::to_string(total - int(ACCESS_REFUSAL_LINES)) +
                " more refusals from more than " + std::to_string(ACCESS_REFUSAL_ADDRESSES_COUNTED) +
                " addresses in the last minute",
            refusals.summary(start + 60s));
}

}  // namespace
}  // namespace hs
