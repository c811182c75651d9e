#include "exchange/run_figures.h"

#include <algorithm>

namespace hs {

void SecondsHistogram::observe(double seconds) {
  ++count;
  sum += seconds;
  // Bounds are inclusive: an exchange of exactly 60 s is "at most 60".
  auto bound = std::lower_bound(EXCHANGE_SECONDS_BUCKETS.begin(), EXCHANGE_SECONDS_BUCKETS.end(), seconds);
  if (bound != EXCHANGE_SECONDS_BUCKETS.end()) ++within[static_cast<std::size_t>(bound - EXCHANGE_SECONDS_BUCKETS.begin())];
}

std::uint64_t SecondsHistogram::cumulative(std::size_t i) const {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k <= i && k < within.size(); ++k) total += within[k];
  return total;
}

void RunFigures::exchange_ended(std::string_view result, double seconds) {
  auto it = results.find(result);
  if (it == results.end()) it = results.emplace(std::string(result), 0).first;
  ++it->second;
  durations.observe(seconds);
}

}  // namespace hs
