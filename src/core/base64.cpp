#include "core/base64.h"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <stdexcept>

namespace hs {

namespace b64 = boost::beast::detail::base64;

std::string base64_encode(std::string_view bytes) {
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string base64_decode_lenient(std::string_view text) {
  auto in_alphabet = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // The device sends plain base64: then it is decoded in one pass.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  if (body % 4 != 1 && std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(body),
                                   [&](char c) { return in_alphabet(static_cast<unsigned char>(c)); })) {
    // Room for a last group without its padding too: decoded_size() counts
    // whole groups only, and the decoder writes the short group's bytes.
    std::string out((text.size() + 3) / 4 * 3, '\0');
    out.resize(b64::decode(out.data(), text.data(), text.size()).first);
    return out;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Valid characters are gathered in chunks and decoded chunk by chunk, so
  // a database-sized text is not copied whole once more.
  char chunk[4096];
  std::size_t filled = 0, total = 0;
  auto flush = [&](std::size_t n) {
    std::size_t at = out.size();
    out.resize(at + b64::decoded_size(n));
    auto [written, read] = b64::decode(out.data() + at, chunk, n);
    out.resize(at + written);
  };
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    if (!in_alphabet(c)) continue;
    chunk[filled++] = static_cast<char>(c);
    ++total;
    if (filled == sizeof chunk) {
      flush(filled);
      filled = 0;
    }
  }
  if (total % 4 == 1) throw std::invalid_argument("Invalid base64-encoded string: incomplete group");
  // The last group may be short (padding dropped or missing): pad it.
  while (filled % 4 != 0) chunk[filled++] = '=';
  if (filled) flush(filled);
  return out;
}

}  // namespace hs
