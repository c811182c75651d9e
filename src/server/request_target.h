// The request target as the server passes it on: without the token, so that
// no log line, session record, status record or broadcast ever holds it,
// whatever path the client put it on. Pure text work; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hs {

// `target` with every token parameter taken out: each piece of the query
// (between '&' or ';') and each path parameter (";name=value" after a
// segment) whose name, percent-decoded and in any letter case, is
// API_TOKEN_PARAMETER. A query emptied by it goes with its '?'; a query
// holding a broken percent escape goes whole (it could be hiding a token).
// A segment that loses its parameters keeps its ';', so the result is
// never another path than the one asked for: "/api;token=..." stays a
// handheld path ("/api;"), it does not turn into "/api".
std::string strip_token(std::string_view target);

// The percent-decoding of a piece of a target; with `plus_is_space` (a
// query component) "+" stands for a space. None on a broken escape.
std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space = false);

}  // namespace hs
