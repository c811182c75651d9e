#include "server/refusal_log.h"

#include "core/config.h"

namespace hs {
namespace {

constexpr auto MINUTE = std::chrono::seconds(ACCESS_REFUSAL_LOG_INTERVAL);

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool RefusalLog::admit(std::string_view peer_ip, Clock::time_point now) {
  if (minute_start_ && now - *minute_start_ >= MINUTE) {
    if (std::optional<std::string> text = close_minute()) pending_ = std::move(text);
  }
  if (!minute_start_) minute_start_ = now;
  if (logged_.size() < ACCESS_REFUSAL_LINES && !logged_.contains(peer_ip)) {
    logged_.emplace(peer_ip);
    return true;
  }
  ++held_back_;
  // Past the bound only the count goes on: a flood of distinct addresses
  // must not make the table grow without end.
  if (held_back_addresses_.size() < ACCESS_REFUSAL_ADDRESSES_COUNTED)
    held_back_addresses_.emplace(peer_ip);
  else if (!held_back_addresses_.contains(std::string(peer_ip)))
    addresses_past_bound_ = true;
  return false;
}

std::optional<std::string> RefusalLog::summary(std::optional<Clock::time_point> now) {
  if (pending_) {
    std::optional<std::string> text = std::move(pending_);
    pending_.reset();
    return text;
  }
  if (!minute_start_ || (now && *now - *minute_start_ < MINUTE)) return std::nullopt;
  return close_minute();
}

std::optional<std::string> RefusalLog::close_minute() {
  std::optional<std::string> text;
  if (held_back_ > 0) {
    const std::uint64_t addresses = held_back_addresses_.size();
    text = "Access refused \u2026 and " + counted(held_back_, "more refusal", "more refusals") + " from " +
           (addresses_past_bound_ ? "more than " : "") + counted(addresses, "address", "addresses") +
           " in the last minute";
  }
  minute_start_.reset();
  logged_.clear();
  held_back_ = 0;
  held_back_addresses_.clear();
  addresses_past_bound_ = false;
  return text;
}

}  // namespace hs
