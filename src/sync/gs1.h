// Reading the item code out of a GS1 serial number, for document lines
// that name a serial without a barcode. Pure function; any thread.
#pragma once

#include "core/json_text.h"

#include <optional>
#include <string>

namespace hs {

// The 14-character GTIN of a GS1 element string whose first group (the
// text before the first group separator, code 29) starts "01", holds the
// GTIN, then "21" and the serial. Nothing for any other value, text
// without a separator included.
std::optional<std::string> parse_sn(const json& sn);

}  // namespace hs
