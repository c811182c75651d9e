// Base64 in the standard alphabet with padding and no line breaks, as the
// handheld sends and expects file contents. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace hs {

std::string base64_encode(std::string_view bytes);
// Decodes, skipping every character outside the base64 alphabet (line
// breaks, spaces); decoding stops at the first "=". Throws
// std::invalid_argument when the characters left do not form whole groups.
std::string base64_decode_lenient(std::string_view text);

}  // namespace hs
