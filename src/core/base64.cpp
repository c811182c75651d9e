#include "core/base64.h"

#include "core/thread.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace hs {
namespace {

static_assert(std::endian::native == std::endian::little, "the group tables hold little-endian words");

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A character outside the alphabet sets this bit, above the group's bytes.
constexpr std::uint32_t BAD = 0x01000000;

// One table per position in a group of four: OR-ing the four entries gives
// the group's three bytes in the low bytes of a little-endian word.
struct DecodeTables {
  std::uint32_t at[4][256];
  constexpr DecodeTables() : at() {
    for (auto& table : at)
      for (auto& entry : table) entry = BAD;
    for (std::uint32_t v = 0; v < 64; ++v) {
      auto c = static_cast<unsigned char>(ALPHABET[v]);
      at[0][c] = v << 2;
      at[1][c] = (v >> 4) | ((v & 0x0F) << 12);
      at[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
      at[3][c] = v << 16;
    }
  }
};
constexpr DecodeTables DECODE;

// Twelve bits to their two characters.
struct EncodeTable {
  char pair[4096][2];
  constexpr EncodeTable() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = ALPHABET[v >> 6];
      pair[v][1] = ALPHABET[v & 0x3F];
    }
  }
};
constexpr EncodeTable ENCODE;

bool in_alphabet(unsigned char c) { return DECODE.at[3][c] != BAD; }

std::uint32_t group_word(const unsigned char* s) {
  return DECODE.at[0][s[0]] | DECODE.at[1][s[1]] | DECODE.at[2][s[2]] | DECODE.at[3][s[3]];
}

// Decodes `groups` whole groups at `in` into `out` (three bytes a group).
// False when a character is outside the alphabet; `out` is then partly
// written.
bool decode_groups(const char* in, std::size_t groups, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  std::uint32_t seen = 0;
  std::size_t g = 0;
  // A word a group, its fourth byte overwritten by the next group.
  for (; g + 1 < groups; ++g, s += 4, out += 3) {
    std::uint32_t word = group_word(s);
    seen |= word;
    std::memcpy(out, &word, 4);
  }
  if (g < groups) {
    std::uint32_t word = group_word(s);
    seen |= word;
    std::memcpy(out, &word, 3);
  }
  return (seen & BAD) == 0;
}

// The bytes of a last group of two or three characters (the padding left
// out); bits below the last whole byte are dropped.
bool decode_short_group(const char* in, std::size_t chars, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  std::uint32_t word = DECODE.at[0][s[0]] | DECODE.at[1][s[1]] | (chars == 3 ? DECODE.at[2][s[2]] : 0);
  std::memcpy(out, &word, chars - 1);
  return (word & BAD) == 0;
}

void encode_groups(const unsigned char* in, std::size_t groups, char* out) {
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, ENCODE.pair[v >> 12], 2);
    std::memcpy(out + 2, ENCODE.pair[v & 0xFFF], 2);
  }
}

// Work on a database-sized text is cut into slices for several threads;
// below this many groups a slice is not worth a thread.
constexpr std::size_t GROUPS_PER_THREAD = 1 << 20;

// Runs work(first, last) over [0, groups) in slices; true when every slice
// returned true.
template <class Work>
bool in_slices(std::size_t groups, Work work) {
  const std::size_t slices = std::max<std::size_t>(1, std::min(parallel_parts_max(), groups / GROUPS_PER_THREAD));
  const std::size_t slice = groups / slices;
  std::vector<char> ok(slices, 0);
  run_in_parts(slices, [&](std::size_t s) {
    ok[s] = work(s * slice, s + 1 == slices ? groups : (s + 1) * slice);
  });
  return std::all_of(ok.begin(), ok.end(), [](char slice_ok) { return slice_ok != 0; });
}

// The text without its trailing padding.
std::size_t plain_body(std::string_view text) {
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  return body;
}

std::string decode_gathered(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Valid characters are gathered in chunks and decoded chunk by chunk, so
  // a database-sized text is not copied whole once more.
  char chunk[4096];
  std::size_t filled = 0, total = 0;
  auto flush = [&] {
    std::size_t at = out.size();
    std::size_t groups = filled / 4, rest = filled % 4;
    out.resize(at + groups * 3 + (rest ? rest - 1 : 0));
    decode_groups(chunk, groups, out.data() + at);
    if (rest) decode_short_group(chunk + groups * 4, rest, out.data() + at + groups * 3);
    filled = 0;
  };
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '=') break;
    if (!in_alphabet(c)) continue;
    chunk[filled++] = ch;
    ++total;
    if (filled == sizeof chunk) flush();
  }
  if (total % 4 == 1) throw std::invalid_argument("Invalid base64-encoded string: incomplete group");
  flush();
  return out;
}

}  // namespace

void base64_encode_to(std::string_view bytes, char* out) {
  const std::size_t groups = bytes.size() / 3, rest = bytes.size() % 3;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  in_slices(groups, [&](std::size_t first, std::size_t last) {
    encode_groups(in + first * 3, last - first, out + first * 4);
    return true;
  });
  if (rest) {
    const unsigned char last[3] = {in[groups * 3], static_cast<unsigned char>(rest == 2 ? in[groups * 3 + 1] : 0), 0};
    char* o = out + groups * 4;
    encode_groups(last, 1, o);
    o[3] = '=';
    if (rest == 1) o[2] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  base64_encode_to(bytes, out.data());
  return out;
}

std::optional<std::size_t> base64_plain_size(std::string_view text) {
  const std::size_t body = plain_body(text);
  if (body % 4 == 1) return std::nullopt;
  return body / 4 * 3 + (body % 4 ? body % 4 - 1 : 0);
}

bool base64_decode_plain(std::string_view text, char* out) {
  const std::size_t body = plain_body(text);
  if (body % 4 == 1) return false;
  const std::size_t groups = body / 4, rest = body % 4;
  bool plain = in_slices(groups, [&](std::size_t first, std::size_t last) {
    return decode_groups(text.data() + first * 4, last - first, out + first * 3);
  });
  if (plain && rest) plain = decode_short_group(text.data() + groups * 4, rest, out + groups * 3);
  return plain;
}

std::string base64_decode_lenient(std::string_view text) {
  // The device sends plain base64: then it is decoded in one pass, checked
  // on the way.
  if (std::optional<std::size_t> size = base64_plain_size(text)) {
    std::string out(*size, '\0');
    if (base64_decode_plain(text, out.data())) return out;
  }
  return decode_gathered(text);
}

}  // namespace hs
