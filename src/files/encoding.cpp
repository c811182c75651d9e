#include "files/encoding.h"

#include <iconv.h>
#include <simdjson.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace hs {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Iconv = std::unique_ptr<void, IconvCloser>;

Iconv open_iconv(const std::string& to, const std::string& from) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Iconv();
  return Iconv(cd);
}

bool convertible(const std::string& iconv_name) {
  return open_iconv("UTF-8", iconv_name) && open_iconv(iconv_name, "UTF-8");
}

std::string squeezed_upper(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// The code point starting at `at` in valid UTF-8, for messages.
std::string character_at(std::string_view utf8, std::size_t at) {
  auto lead = static_cast<unsigned char>(utf8[at]);
  std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  len = std::min(len, utf8.size() - at);
  unsigned cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8[at + i]) & 0x3F);
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return "'" + std::string(utf8.substr(at, len)) + "' (" + buf + ")";
}

// Runs the whole text through iconv. `bad` receives the offset of the input
// that stopped it.
bool run_iconv(iconv_t cd, std::string_view in_text, std::string& out, std::size_t& bad) {
  out.resize(in_text.size() + in_text.size() / 2 + 16);
  char* in = const_cast<char*>(in_text.data());
  std::size_t in_left = in_text.size();
  std::size_t used = 0;
  for (;;) {
    char* out_ptr = out.data() + used;
    std::size_t out_left = out.size() - used;
    std::size_t rc = in_left ? iconv(cd, &in, &in_left, &out_ptr, &out_left)
                             : iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    used = static_cast<std::size_t>(out_ptr - out.data());
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Stateful encodings may still owe a shift back to the initial state.
        out_ptr = out.data() + used;
        out_left = out.size() - used;
        if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1) && errno == E2BIG) {
          out.resize(out.size() + 16);
          continue;
        }
        used = static_cast<std::size_t>(out_ptr - out.data());
        out.resize(used);
        return true;
      }
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    bad = static_cast<std::size_t>(in - in_text.data());
    return false;
  }
}

// What each byte of a single-byte encoding stands for, asked of iconv byte
// by byte; empty when the encoding is not single-byte (some byte starts a
// longer sequence or a shift state). A table lookup decodes several times
// faster than iconv's general path.
struct ByteTable {
  std::array<std::string, 256> utf8;  // "" for a byte the encoding leaves undefined
  bool usable = false;
};

ByteTable byte_table(const std::string& iconv_name) {
  ByteTable table;
  for (int b = 0; b < 256; ++b) {
    Iconv cd = open_iconv("UTF-8", iconv_name);
    if (!cd) return table;
    char in_byte = static_cast<char>(b);
    char* in = &in_byte;
    std::size_t in_left = 1;
    char out[16];
    char* out_ptr = out;
    std::size_t out_left = sizeof out;
    if (iconv(static_cast<iconv_t>(cd.get()), &in, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      if (errno != EILSEQ) return table;  // an incomplete sequence: not single-byte
      continue;
    }
    if (iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1))
      return table;
    table.utf8[b].assign(out, static_cast<std::size_t>(out_ptr - out));
    if (table.utf8[b].empty()) return table;  // a byte that only shifts state
  }
  table.usable = true;
  return table;
}

}  // namespace

bool starts_with_utf8_bom(std::string_view text) { return text.starts_with(UTF8_BOM); }

std::optional<Encoding> Encoding::find(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string squeezed = squeezed_upper(name);
  bool utf8 = squeezed == "UTF8";
  std::string candidates[] = {
      std::string(name),
      utf8 ? std::string("UTF-8") : squeezed == "LATIN1" ? std::string("LATIN1") : std::string(),
  };
  for (const std::string& candidate : candidates)
    if (!candidate.empty() && convertible(candidate)) return Encoding(std::string(name), candidate, utf8);
  return std::nullopt;
}

Encoding Encoding::named(std::string_view name) {
  if (auto found = find(name)) return *found;
  throw EncodingError("unknown encoding " + std::string(name));
}

std::string Encoding::decode(std::string_view bytes) const {
  if (utf8_) {
    // simdjson's validator is far faster than a UTF-8 to UTF-8 iconv pass
    // and refuses the same sequences (overlongs, surrogates, > U+10FFFF).
    if (simdjson::validate_utf8(bytes.data(), bytes.size())) return std::string(bytes);
  } else if (ByteTable table = byte_table(iconv_name_); table.usable) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      auto b = static_cast<unsigned char>(bytes[i]);
      if (b < 0x80 && table.utf8[b].size() == 1 && table.utf8[b][0] == static_cast<char>(b)) {
        out += static_cast<char>(b);
        continue;
      }
      const std::string& text = table.utf8[b];
      if (text.empty())
        throw EncodingError("cannot decode byte " + hex_byte(b) + " at position " + std::to_string(i) + " as " + name_);
      out += text;
    }
    return out;
  } else {
    Iconv cd = open_iconv("UTF-8", iconv_name_);
    if (!cd) throw EncodingError("unknown encoding " + name_);
    std::string out;
    std::size_t bad = 0;
    if (run_iconv(static_cast<iconv_t>(cd.get()), bytes, out, bad)) return out;
    throw EncodingError("cannot decode byte " + hex_byte(static_cast<unsigned char>(bytes[bad])) + " at position " +
                        std::to_string(bad) + " as " + name_);
  }
  // Find the first bad byte for the message.
  Iconv cd = open_iconv("UTF-8", "UTF-8");
  std::string out;
  std::size_t bad = 0;
  if (cd && !run_iconv(static_cast<iconv_t>(cd.get()), bytes, out, bad) && bad < bytes.size())
    throw EncodingError("cannot decode byte " + hex_byte(static_cast<unsigned char>(bytes[bad])) + " at position " +
                        std::to_string(bad) + " as " + name_);
  throw EncodingError("cannot decode the bytes as " + name_);
}

std::string Encoding::encode(std::string_view utf8) const {
  if (utf8_) {
    if (simdjson::validate_utf8(utf8.data(), utf8.size())) return std::string(utf8);
    throw EncodingError("the text is not valid UTF-8");
  }
  Iconv cd = open_iconv(iconv_name_, "UTF-8");
  if (!cd) throw EncodingError("unknown encoding " + name_);
  std::string out;
  std::size_t bad = 0;
  if (run_iconv(static_cast<iconv_t>(cd.get()), utf8, out, bad)) return out;
  throw EncodingError("character " + character_at(utf8, bad) + " at position " + std::to_string(bad) +
                      " cannot be encoded in " + name_);
}

}  // namespace hs
