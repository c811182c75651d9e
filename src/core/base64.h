// Base64 in the standard alphabet with padding and no line breaks, as the
// handheld sends and expects file contents. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hs {

std::string base64_encode(std::string_view bytes);
// The same into `out`, which has room for (bytes.size() + 2) / 3 * 4
// characters.
void base64_encode_to(std::string_view bytes, char* out);
// Decodes, skipping every character outside the base64 alphabet (line
// breaks, spaces); decoding stops at the first "=". Throws
// std::invalid_argument when the characters left do not form whole groups.
std::string base64_decode_lenient(std::string_view text);

// Plain base64 (the alphabet only, padding at most at the end, as the
// device sends) can be decoded into a buffer sized up front: the size of
// its bytes, or nothing when the length rules send the text to the lenient
// decoder. The characters themselves are checked by the decoding.
std::optional<std::size_t> base64_plain_size(std::string_view text);
// Decodes plain base64 into `out` (base64_plain_size(text) bytes), on
// several threads when the text is database-sized; false at a character
// outside the alphabet, `out` then holding nothing of use.
bool base64_decode_plain(std::string_view text, char* out);

}  // namespace hs
