// What this run has counted of its exchanges since the server started, for
// the metrics page: exchanges ended by result, how long they took, and the
// bytes of handheld connections that have gone (those still open are read
// off the connections themselves). Counted in memory only: a restart begins
// again at zero, as a counter does. Plain data kept by History; event-loop
// thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace hs {

// Upper bounds, in seconds, of the exchange duration histogram's buckets: a
// small catalogue takes a second or two, a full one on a slow network many
// minutes; above the last is what only the "+Inf" bucket counts.
inline constexpr std::array<double, 13> EXCHANGE_SECONDS_BUCKETS = {1,   2,   5,   10,   20,   30,  60,
                                                                    120, 300, 600, 1200, 1800, 3600};

struct SecondsHistogram {
  // Observations of at most each bound (bucket by bucket, not cumulative).
  std::array<std::uint64_t, EXCHANGE_SECONDS_BUCKETS.size()> within{};
  std::uint64_t count = 0;  // all of them, the ones above the last bound too
  double sum = 0;

  void observe(double seconds);
  // Observations of at most EXCHANGE_SECONDS_BUCKETS[i]: what bucket i of
  // the exposition shows.
  std::uint64_t cumulative(std::size_t i) const;
};

struct RunFigures {
  std::map<std::string, std::uint64_t, std::less<>> results;  // result -> exchanges ended with it
  SecondsHistogram durations;                                 // of every exchange ended, whatever its result
  std::uint64_t gone_bytes_up = 0;                            // received from handhelds now disconnected
  std::uint64_t gone_bytes_down = 0;                          // sent to them

  void exchange_ended(std::string_view result, double seconds);
};

}  // namespace hs
