// Letter case of UTF-8 texts over Unicode's simple case mapping (one
// character for one: Cyrillic, Greek, Latin with diacritics and the rest),
// the same whatever locale the process runs in. Kind names become folder
// names with it on the way in and on the way out, so both directions must
// agree. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace hs {

// Bytes that are not well-formed UTF-8 are kept as they are and count as
// one character each. Both throw std::runtime_error when the system lacks
// the C.UTF-8 locale that holds the case tables.

// The first character in upper case, all others in lower case ("podbor",
// "PODBOR" give "Podbor"; "приход" gives "Приход").
std::string capitalised(std::string_view text);

// Every character in lower case.
std::string lower_cased(std::string_view text);

}  // namespace hs
