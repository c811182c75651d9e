// Random version-4 UUIDs in their 36-character text form. Any thread.
#pragma once

#include <string>

namespace hs {

std::string new_uuid();

}  // namespace hs
