#include "files/encoding.h"

#include "core/config.h"

#include <iconv.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace hs {

EncodingSetting encoding_setting(const json& settings) {
  json value = value_or(settings, "server.sync-format.encoding", std::string(FILES_ENCODING_DEFAULT));
  if (value.is_string()) return {value.get<std::string>(), true};
  return {compact_text(value), false};
}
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
// by byte; not usable when the encoding is not single-byte (some byte
// starts a longer sequence or a shift state). Table lookups convert large
// files several times faster than iconv's general path; small texts are
// not worth the 256 questions.
constexpr std::size_t TABLE_WORTH_BYTES = 1 << 16;

struct ByteTable {
  std::array<std::array<char, 4>, 256> utf8{};
  std::array<std::uint8_t, 256> length{};  // 0 for a byte the encoding leaves undefined
  std::array<char32_t, 256> code_point{};
  bool usable = false;
  bool ascii = false;  // bytes 0x00 to 0x7F are the ASCII characters
  std::size_t max_length = 0;  // the longest UTF-8 of a byte
};

char32_t decode_one(const char* s, std::size_t len) {
  auto lead = static_cast<unsigned char>(s[0]);
  if (len == 1) return lead;
  char32_t cp = lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

std::size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
}

ByteTable byte_table(const std::string& iconv_name) {
  ByteTable table;
  Iconv cd = open_iconv("UTF-8", iconv_name);
  if (!cd) return table;
  for (int b = 0; b < 256; ++b) {
    iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);  // back to the initial state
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
    std::size_t len = static_cast<std::size_t>(out_ptr - out);
    // One character per byte, or the table cannot serve.
    if (len == 0 || len > 4 || utf8_sequence_length(static_cast<unsigned char>(out[0])) != len) return table;
    std::copy(out, out + len, table.utf8[b].begin());
    table.length[b] = static_cast<std::uint8_t>(len);
    table.code_point[b] = decode_one(out, len);
  }
  table.usable = true;
  for (std::uint8_t len : table.length) table.max_length = std::max<std::size_t>(table.max_length, len);
  table.ascii = true;
  for (int b = 0; b < 0x80 && table.ascii; ++b)
    table.ascii = table.length[b] == 1 && table.utf8[b][0] == static_cast<char>(b);
  return table;
}

// Eight bytes at `at` hold no byte above 0x7F: they stand for themselves in
// every single-byte encoding the table serves (checked when it is made).
bool ascii_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  return (word & 0x8080808080808080ULL) == 0;
}

// The UTF-8 size of the bytes; throws EncodingError at the first byte the
// encoding leaves undefined. Runs of plain ASCII, most of an accounting
// file, go eight bytes a step.
std::size_t table_check(const ByteTable& table, std::string_view bytes, const std::string& name) {
  const std::size_t n = bytes.size();
  const char* in = bytes.data();
  std::size_t size = 0;
  for (std::size_t i = 0; i < n;) {
    if (table.ascii && i + 8 <= n && ascii_word(in + i)) {
      size += 8;
      i += 8;
      continue;
    }
    auto b = static_cast<unsigned char>(in[i]);
    if (table.length[b] == 0)
      throw EncodingError("cannot decode byte " + hex_byte(b) + " at position " + std::to_string(i) + " as " + name);
    size += table.length[b];
    ++i;
  }
  return size;
}

// Throws what table_check does at the first byte the encoding leaves
// undefined, without sizing the UTF-8. Most single-byte encodings leave
// none or a few (windows-1251 only 0x98): a memchr for each goes through a
// large file several times faster than a look-up of every byte outside
// ASCII.
void table_validate(const ByteTable& table, std::string_view bytes, const std::string& name) {
  constexpr std::size_t SEARCHED_MAX = 8;
  std::array<unsigned char, SEARCHED_MAX> undefined{};
  std::size_t count = 0;
  for (int b = 0; b < 256; ++b) {
    if (table.length[b] != 0) continue;
    if (count == SEARCHED_MAX) {
      table_check(table, bytes, name);
      return;
    }
    undefined[count++] = static_cast<unsigned char>(b);
  }
  std::size_t first = bytes.size();
  for (std::size_t u = 0; u < count; ++u)
    if (const void* at = std::memchr(bytes.data(), undefined[u], first))
      first = static_cast<std::size_t>(static_cast<const char*>(at) - bytes.data());
  if (first < bytes.size())
    throw EncodingError("cannot decode byte " + hex_byte(static_cast<unsigned char>(bytes[first])) +
                        " at position " + std::to_string(first) + " as " + name);
}

// Room past the end of its UTF-8 that table_write needs in its output.
constexpr std::size_t TABLE_WRITE_SLACK = 3;

// Writes the UTF-8 of checked bytes at `o`; returns the end. Every byte's
// four table bytes are copied whatever its length: a copy of its own
// length branched on the length at every letter of a Cyrillic text.
char* table_write(const ByteTable& table, std::string_view bytes, char* o) {
  const std::size_t n = bytes.size();
  const char* in = bytes.data();
  for (std::size_t i = 0; i < n;) {
    if (table.ascii && i + 8 <= n && ascii_word(in + i)) {
      std::memcpy(o, in + i, 8);
      o += 8;
      i += 8;
      continue;
    }
    auto b = static_cast<unsigned char>(in[i]);
    std::memcpy(o, table.utf8[b].data(), 4);
    o += table.length[b];
    ++i;
  }
  return o;
}

std::string table_decode(const ByteTable& table, std::string_view bytes, const std::string& name) {
  // Sized first: touching three bytes a byte up front costs more than a
  // second pass.
  std::string out;
  const std::size_t size = table_check(table, bytes, name);
  out.resize(size + TABLE_WRITE_SLACK);
  table_write(table, bytes, out.data());
  out.resize(size);
  return out;
}

// Valid UTF-8 (checked first) to bytes through the table read backwards.
std::string table_encode(const ByteTable& table, std::string_view utf8, const std::string& name) {
  std::vector<std::int16_t> byte_of(0x10000, -1);
  for (int b = 255; b >= 0; --b)
    if (table.length[b] && table.code_point[b] < 0x10000) byte_of[table.code_point[b]] = static_cast<std::int16_t>(b);
  std::string out(utf8.size(), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t len = utf8_sequence_length(static_cast<unsigned char>(utf8[i]));
    char32_t cp = decode_one(utf8.data() + i, len);
    std::int16_t b = cp < 0x10000 ? byte_of[cp] : -1;
    if (b < 0)
      throw EncodingError("character " + character_at(utf8, i) + " at position " + std::to_string(i) +
                          " cannot be encoded in " + name);
    *o++ = static_cast<char>(b);
    i += len;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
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
  } else if (ByteTable table = bytes.size() >= TABLE_WORTH_BYTES ? byte_table(iconv_name_) : ByteTable();
             table.usable) {
    return table_decode(table, bytes, name_);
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

struct PieceDecoder::Table : ByteTable {};

PieceDecoder::PieceDecoder(std::unique_ptr<const Table> table) : table_(std::move(table)) {}
PieceDecoder::PieceDecoder(PieceDecoder&&) noexcept = default;
PieceDecoder& PieceDecoder::operator=(PieceDecoder&&) noexcept = default;
PieceDecoder::~PieceDecoder() = default;

void PieceDecoder::decode_append(std::string_view bytes, std::string& out) const {
  std::size_t at = out.size();
  out.resize(at + bytes.size() * table_->max_length + TABLE_WRITE_SLACK);
  out.resize(static_cast<std::size_t>(table_write(*table_, bytes, out.data() + at) - out.data()));
}

std::optional<PieceDecoder> Encoding::checked_piece_decoder(std::string_view bytes) const {
  if (utf8_ || bytes.size() < TABLE_WORTH_BYTES) return std::nullopt;
  auto table = std::make_unique<PieceDecoder::Table>();
  static_cast<ByteTable&>(*table) = byte_table(iconv_name_);
  if (!table->usable || !table->ascii) return std::nullopt;
  // A byte above 0x7F that stood for a line end would end lines the bytes
  // do not show.
  for (int b = 0x80; b < 256; ++b)
    if (table->length[b] == 1 && (table->utf8[b][0] == '\n' || table->utf8[b][0] == '\r')) return std::nullopt;
  table_validate(*table, bytes, name_);
  return PieceDecoder(std::move(table));
}

std::string Encoding::decode_owned(std::string&& bytes) const {
  if (decodes_as_is(bytes)) return std::move(bytes);
  return decode(std::string_view(bytes));
}

bool Encoding::decodes_as_is(std::string_view bytes) const {
  return utf8_ && simdjson::validate_utf8(bytes.data(), bytes.size());
}

bool Encoding::encodes_in_pieces() const {
  if (utf8_) return true;
  const ByteTable table = byte_table(iconv_name_);
  return table.usable && table.ascii;
}

std::string Encoding::encode(std::string_view utf8) const {
  if (utf8_) {
    if (simdjson::validate_utf8(utf8.data(), utf8.size())) return std::string(utf8);
    throw EncodingError("the text is not valid UTF-8");
  }
  if (utf8.size() >= TABLE_WORTH_BYTES && simdjson::validate_utf8(utf8.data(), utf8.size()))
    if (ByteTable table = byte_table(iconv_name_); table.usable) return table_encode(table, utf8, name_);
  Iconv cd = open_iconv(iconv_name_, "UTF-8");
  if (!cd) throw EncodingError("unknown encoding " + name_);
  std::string out;
  std::size_t bad = 0;
  if (run_iconv(static_cast<iconv_t>(cd.get()), utf8, out, bad)) return out;
  throw EncodingError("character " + character_at(utf8, bad) + " at position " + std::to_string(bad) +
                      " cannot be encoded in " + name_);
}

}  // namespace hs
