#include "exchange/replies.h"

#include "core/config.h"

#include <algorithm>
#include <cmath>

namespace hs {

std::uint64_t largest_pulled_copy(const json& settings) {
  std::uint64_t message = WS_MAX_MESSAGE;
  const json incoming = value_or(settings, "server.connection.max_incoming_bytes", nullptr);
  if (incoming.is_number_integer() && incoming.get<long long>() > 0)
    message = std::min(message, incoming.get<std::uint64_t>());
  return message / 4 * 3;
}

std::optional<std::uint64_t> announced_length(const json& length, std::uint64_t largest) {
  std::optional<std::uint64_t> bytes;
  if (length.is_number_unsigned()) {
    bytes = length.get<std::uint64_t>();
  } else if (length.is_number_integer()) {
    if (length.get<long long>() >= 0) bytes = length.get<std::uint64_t>();
  } else if (length.is_number_float()) {
    const double value = length.get<double>();
    // The comparison first: a double past `largest` (or no number) is not
    // converted at all.
    if (value >= 0 && value <= static_cast<double>(largest) && std::floor(value) == value)
      bytes = static_cast<std::uint64_t>(value);
  }
  if (bytes && *bytes > largest) return std::nullopt;
  return bytes;
}

}  // namespace hs
