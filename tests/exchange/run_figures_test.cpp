// The run's exchange figures: results counted by name, and each duration in
// the histogram bucket of its upper bound, a bound itself included.
#include "exchange/run_figures.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

// The first bucket (by its bound) that counts `seconds`, or 0 for "+Inf" only.
double first_bucket_of(double seconds) {
  SecondsHistogram histogram;
  histogram.observe(seconds);
  for (std::size_t i = 0; i < EXCHANGE_SECONDS_BUCKETS.size(); ++i)
    if (histogram.cumulative(i) == 1) return EXCHANGE_SECONDS_BUCKETS[i];
  return 0;
}

TEST(RunFigures, DurationFallsInTheBucketOfItsUpperBound) {
  const struct {
    double seconds, bucket;
  } cases[] = {{0, 1}, {0.4, 1}, {1, 1}, {1.001, 2}, {59.9, 60}, {60, 60}, {61, 120}, {3600, 3600}, {3600.5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.bucket, first_bucket_of(c.seconds));
  }
}

TEST(RunFigures, CountsEachResultAndEveryDuration) {
  RunFigures run;
  run.exchange_ended("done", 3);
  run.exchange_ended("failed", 0.5);
  run.exchange_ended("done", 4000);
  EXPECT_EQ(2u, run.results.at("done"));
  EXPECT_EQ(1u, run.results.at("failed"));
  EXPECT_EQ(3u, run.durations.count);
  EXPECT_DOUBLE_EQ(4003.5, run.durations.sum);
  EXPECT_EQ(1u, run.durations.cumulative(0));                                   // at most 1 s
  EXPECT_EQ(2u, run.durations.cumulative(EXCHANGE_SECONDS_BUCKETS.size() - 1));  // the 4000 s one above all
}

}  // namespace
}  // namespace hs
