// Content digests: SHA-256 of some bytes as 64 lower-case hex digits, the
// form in which the delivery journal and the orders writer's markers tell
// a document or a file they have seen before. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace hs {

std::string sha256_hex(std::string_view bytes);

}  // namespace hs
