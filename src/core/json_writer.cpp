// JSON text written from records: the message, settings, orders-file and
// preview forms, strings escaped eight plain bytes a step, and the number
// texts.
#include "core/json_text.h"

#include "core/config.h"
#include "core/json_text_parts.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace hs {
namespace {

using json_parts::too_deep;

// Appends to a text through a small buffer of its own: a record's text is
// made of many pieces of a few bytes (quotes, separators, one escape a
// Cyrillic letter), and each append to the string itself is a call with
// its own checks. What is put goes to the text at flush(); a writer that
// throws leaves the text without its last pieces, which is no loss, since
// the text is then given up.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void put(std::string_view piece) {
    if (piece.size() > sizeof buffer_ - used_) {
      flush();
      // A long piece (a whole database in base64) goes over at once.
      if (piece.size() > sizeof buffer_ / 2) {
        out_.append(piece);
        return;
      }
    }
    std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  // The text's size with what is still buffered.
  std::size_t size() const { return out_.size() + used_; }
  void flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  char buffer_[512];
  std::size_t used_ = 0;
};

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// By hand rather than through snprintf: Cyrillic titles and additional
// texts take one escape a letter, and the goods' texts are made by the
// hundred thousand.
void append_hex4(TextSink& out, unsigned code) {
  const char escape[6] = {'\\', 'u', HEX_DIGITS[(code >> 12) & 0xF], HEX_DIGITS[(code >> 8) & 0xF],
                          HEX_DIGITS[(code >> 4) & 0xF], HEX_DIGITS[code & 0xF]};
  out.put(std::string_view(escape, sizeof escape));
}

// Decodes one UTF-8 sequence at text[i]; returns its code point and advances
// i, or returns U+FFFD for a malformed byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t extra;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    code = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + extra >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code = (code << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return code;
}

// Bytes that stand for themselves inside a JSON string of the given form.
struct PlainBytes {
  bool ascii_form[256];
  bool utf8_form[256];
  constexpr PlainBytes() : ascii_form(), utf8_form() {
    for (int c = 0; c < 256; ++c) {
      bool plain = c >= 0x20 && c != '"' && c != '\\';
      ascii_form[c] = plain && c < 0x80;
      utf8_form[c] = plain;
    }
  }
};
constexpr PlainBytes PLAIN;

// Eight bytes at `at` all stand for themselves: none is a control
// character, '"' or '\\', nor (in the ASCII form) above 0x7F.
bool plain_word(const char* at, bool ascii) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & high; };
  std::uint64_t special = zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\')) |
                          ((word - ones * 0x20) & ~word & high);  // a byte below 0x20
  if (ascii) special |= word & high;
  return special == 0;
}

void append_string(TextSink& out, std::string_view text, bool ascii) {
  const bool* plain = ascii ? PLAIN.ascii_form : PLAIN.utf8_form;
  out.put('"');
  for (std::size_t i = 0; i < text.size();) {
    // Runs of plain bytes go over in one piece, found eight bytes a step: a
    // whole database travels as one base64 member.
    std::size_t run = i;
    while (run + 8 <= text.size() && plain_word(text.data() + run, ascii)) run += 8;
    while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) ++run;
    out.put(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.put("\\\""); break;
        case '\\': out.put("\\\\"); break;
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        case '\b': out.put("\\b"); break;
        case '\f': out.put("\\f"); break;
        default: append_hex4(out, c);
      }
      ++i;
      continue;
    }
    // Two-byte letters (Cyrillic among them) decoded on the spot.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      append_hex4(out, (static_cast<unsigned>(c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    char32_t code = next_code_point(text, i);
    if (code > 0xFFFF) {
      code -= 0x10000;
      append_hex4(out, 0xD800 + (code >> 10));
      append_hex4(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_hex4(out, code);
    }
  }
  out.put('"');
}

template <class Integer>
void append_integer(TextSink& out, Integer value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void write_value(TextSink& out, const json& value, const TextForm& form, int depth);

void newline(TextSink& out, const TextForm& form, int depth) {
  out.put('\n');
  for (int k = 0; k < form.indent * depth; ++k) out.put(' ');
}

// A text deeper than any parse accepts could not be read back.
void check_depth(const TextForm& form, int depth) {
  if (static_cast<std::size_t>(depth) >= form.max_depth) throw JsonError("cannot be written: " + too_deep());
}

void write_member(TextSink& out, const std::string& key, const json& item, const TextForm& form, int depth,
                  bool first) {
  if (!first) out.put(form.indent < 0 ? std::string_view(", ") : std::string_view(","));
  if (form.indent >= 0) newline(out, form, depth + 1);
  append_string(out, key, form.ascii);
  out.put(": ");
  write_value(out, item, form, depth + 1);
}

void write_object(TextSink& out, const json& value, const TextForm& form, int depth) {
  check_depth(form, depth);
  if (value.empty()) {
    out.put("{}");
    return;
  }
  out.put('{');
  bool first = true;
  if (form.sorted) {
    std::vector<std::pair<const std::string*, const json*>> items;
    items.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
    // std::string compares bytes; UTF-8 byte order is code-point order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [key, item] : items) {
      if (out.size() >= form.limit) return;
      write_member(out, *key, *item, form, depth, first);
      first = false;
    }
  } else {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (out.size() >= form.limit) return;
      write_member(out, it.key(), it.value(), form, depth, first);
      first = false;
    }
  }
  if (form.indent >= 0) newline(out, form, depth);
  out.put('}');
}

void write_array(TextSink& out, const json& value, const TextForm& form, int depth) {
  check_depth(form, depth);
  if (value.empty()) {
    out.put("[]");
    return;
  }
  out.put('[');
  bool first = true;
  for (const auto& item : value) {
    if (out.size() >= form.limit) return;
    if (!first) out.put(form.indent < 0 ? std::string_view(", ") : std::string_view(","));
    first = false;
    if (form.indent >= 0) newline(out, form, depth + 1);
    write_value(out, item, form, depth + 1);
  }
  if (form.indent >= 0) newline(out, form, depth);
  out.put(']');
}

void write_value(TextSink& out, const json& value, const TextForm& form, int depth) {
  if (out.size() >= form.limit) return;
  switch (value.type()) {
    case json::value_t::object: write_object(out, value, form, depth); break;
    case json::value_t::array: write_array(out, value, form, depth); break;
    case json::value_t::string: {
      std::string_view text = value.get_ref<const std::string&>();
      if (form.limit != std::string::npos) text = text.substr(0, form.limit - out.size());
      append_string(out, text, form.ascii);
      break;
    }
    case json::value_t::boolean: out.put(value.get<bool>() ? std::string_view("true") : std::string_view("false")); break;
    case json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); break;
    case json::value_t::number_float: out.put(number_text(value.get<double>())); break;
    case json::value_t::binary:
    case json::value_t::discarded:
    case json::value_t::null: out.put("null"); break;
  }
}

void write_value(std::string& text, const json& value, const TextForm& form) {
  TextSink out(text);
  write_value(out, value, form, 0);
  out.flush();
}

void append_string(std::string& text, std::string_view piece, bool ascii) {
  TextSink out(text);
  append_string(out, piece, ascii);
  out.flush();
}

}  // namespace

std::string number_text(double value) {
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "Infinity";
  if (value == -std::numeric_limits<double>::infinity()) return "-Infinity";
  // Shortest round-trip digits, then laid out the way the accounting side's
  // tools print floats: fixed between 1e-4 and 1e16, exponent form outside.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  out += exp;
  return out;
}

std::string to_text(const json& value, TextForm form) {
  std::string out;
  write_value(out, value, form);
  return out;
}

void append_text_view(std::string& out, std::string_view text, bool ascii) { append_string(out, text, ascii); }

// Every whole text the server writes must read back; previews are cut
// anyway.
std::string message_text(const json& value) { return to_text(value, {false, -1, true, std::string::npos, JSON_MAX_DEPTH}); }
std::string settings_text(const json& value) { return to_text(value, {true, 4, true, std::string::npos, JSON_MAX_DEPTH}); }
std::string pretty_text(const json& value) { return to_text(value, {true, 4, false, std::string::npos, JSON_MAX_DEPTH}); }
std::string compact_text(const json& value) { return to_text(value, {false, -1, false, std::string::npos, JSON_MAX_DEPTH}); }
void append_compact_text(std::string& out, const json& value) {
  write_value(out, value, {false, -1, false, std::string::npos, JSON_MAX_DEPTH});
}

}  // namespace hs
