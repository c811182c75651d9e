// The readings of an incoming record's members that the goods map's
// preparation (merge_goods.cpp) and the building of the record sets
// (merge.cpp) share. Internal to the merge; pure functions, any thread.
#pragma once

#include "core/json_text.h"

#include <string_view>

namespace hs::merging {

// Missing and null members alike take their defaults.
inline const json* given(const json& record, std::string_view key) {
  const json* value = member(record, key);
  return value && !value->is_null() ? value : nullptr;
}

inline bool present(const json& record, std::string_view key) {
  const json* value = member(record, key);
  return value && truthy(*value);
}

}  // namespace hs::merging
