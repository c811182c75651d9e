// How many lines the access policy's refusals take in the log: at most
// ACCESS_REFUSAL_LINES in a minute across every address, one per address,
// and for the rest one summary line once the minute is over, so that a
// sweep over thousands of source addresses cannot push the rotated log
// out. Owned by the access policy; event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace hs {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts a refusal of `peer_ip` at `now`; true when it gets a line of its
  // own. A minute found over here keeps its summary for the next
  // summary(), which the caller asks for right after.
  bool admit(std::string_view peer_ip, Clock::time_point now);
  // "… and N more refusals from M addresses in the last minute" once the
  // minute that held them back is over at `now` (or whenever `now` is
  // none: the server is stopping); nothing when none was held back. The
  // minute is then over.
  std::optional<std::string> summary(std::optional<Clock::time_point> now);

 private:
  // The minute's summary, if anything was held back; a new minute begins
  // with the next refusal.
  std::optional<std::string> close_minute();

  std::optional<Clock::time_point> minute_start_;
  std::set<std::string, std::less<>> logged_;  // this minute's lines' addresses
  std::uint64_t held_back_ = 0;
  // The held-back refusals' addresses, counted up to a bound.
  std::unordered_set<std::string> held_back_addresses_;
  bool addresses_past_bound_ = false;
  // A summary of a minute that ended inside admit(), not yet taken.
  std::optional<std::string> pending_;
};

}  // namespace hs
