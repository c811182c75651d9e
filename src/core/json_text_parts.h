// What the reading (json_text.cpp) and the writing (json_writer.cpp) of
// JSON text share: the words for a value nested past JSON_MAX_DEPTH.
// Internal to the JSON text forms; any thread.
#pragma once

#include "core/config.h"

#include <string>

namespace hs::json_parts {

inline std::string too_deep() {
  return "nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " lists and records";
}

}  // namespace hs::json_parts
