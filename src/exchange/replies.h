// What a handheld's replies may hold before the exchange uses them: a
// device that lies or is broken ends its exchange rather than steering the
// server. Pure checks; any thread.
#pragma once

#include "core/json_text.h"

#include <cstdint>
#include <optional>

namespace hs {

// The largest database a device may announce under `settings`: one whose
// readFile reply, its base64 text, the endpoint would still take in as one
// message (WS_MAX_MESSAGE, or server.connection.max_incoming_bytes when
// that is less).
std::uint64_t largest_pulled_copy(const json& settings);

// The openFile reply's `length` as a byte count: a whole number (10.0 is
// 10) from 0 to `largest`; none for anything else (negative, a fraction, a
// text, true, null, past `largest`).
std::optional<std::uint64_t> announced_length(const json& length, std::uint64_t largest);

}  // namespace hs
