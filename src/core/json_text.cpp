#include "core/json_text.h"

#include "core/config.h"
#include "core/thread.h"

#include <boost/unordered/unordered_flat_set.hpp>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace hs {
namespace {

namespace dom = simdjson::dom;

std::string too_deep() {
  return "nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " lists and records";
}

// One record's members as they are read. A name read again keeps its first
// place and takes the later value, the rule of the ordered record's own
// operator[]. Members are only gathered while they are read; repeated names
// are found once the record is complete, past a few members through a hash
// index of positions, so a record of n members is built in O(n), not
// O(n^2). Built in one tight pass over names hashed beforehand, the index
// costs a fraction of one probed member by member, where every probe waited
// for the member just written.
//
// When the parser knows the record's size (`Size::known`) the members go
// straight into the record's storage, reserved once; otherwise they gather
// in blocks that never move (in the record's storage a growing list would
// copy them, values and all) and move into the record once it is complete.
// The values of a repeated name live until then, as they would in a list.
enum class Size { known, unknown };

template <Size size>
class MemberList {
  using Items = std::conditional_t<size == Size::known, json::object_t::Container,
                                   std::deque<std::pair<std::string, json>>>;

 public:
  void reserve(std::size_t members) { items_.reserve(members); }

  // The value that follows goes to the member `name`.
  void name(std::string_view name) {
    if (items_.size() == UINT32_MAX) throw JsonError("too many members in one record");
    items_.emplace_back(name, json());
  }
  void value(json value) { items_.back().second = std::move(value); }

  json take() {
    merge_repeated_names();
    json out = json::object();
    // The members are unique by now: they go in without the record's own
    // search for a name already there.
    auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
    if constexpr (size == Size::known) {
      members = std::move(items_);
    } else {
      members.reserve(items_.size());
      for (auto& [key, value] : items_) members.emplace_back(std::move(key), std::move(value));
      items_.clear();  // for the next record at this level
    }
    return out;
  }

 private:
  static constexpr std::size_t INDEX_FROM = 16;

  // Each later member of a repeated name hands its value to the first and
  // is dropped.
  void merge_repeated_names() {
    const std::size_t count = items_.size();
    std::vector<bool> dropped;
    auto drop = [&](std::size_t later, std::size_t first) {
      items_[first].second = std::move(items_[later].second);
      if (dropped.empty()) dropped.resize(count);
      dropped[later] = true;
    };
    if (count <= INDEX_FROM) {
      for (std::size_t i = 1; i < count; ++i)
        for (std::size_t k = 0; k < i; ++k)
          if ((dropped.empty() || !dropped[k]) && items_[k].first == items_[i].first) {
            drop(i, k);
            break;
          }
    } else {
      std::vector<std::size_t> hashes(count);
      for (std::size_t i = 0; i < count; ++i) hashes[i] = hash(items_[i].first);
      boost::unordered_flat_set<std::uint32_t, ByHash, SameName> index(0, ByHash{hashes.data()}, SameName{&items_});
      index.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i)
        if (auto [first, added] = index.insert(i); !added) drop(i, *first);
    }
    if (dropped.empty()) return;
    // Rare: the kept members move to a new list (keys in the record's
    // storage are const, so they cannot close up in place).
    Items kept;
    if constexpr (size == Size::known)
      kept.reserve(count - static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), true)));
    for (std::size_t i = 0; i < count; ++i)
      if (!dropped[i]) kept.emplace_back(std::move(items_[i]));
    items_ = std::move(kept);
  }

  static std::size_t hash(std::string_view name) { return boost::hash<std::string_view>()(name); }
  struct ByHash {
    const std::size_t* hashes;
    std::size_t operator()(std::uint32_t i) const { return hashes[i]; }
  };
  struct SameName {
    const Items* items;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return (*items)[a].first == (*items)[b].first; }
  };

  Items items_;
};

// simdjson has checked the text; `depth` counts the lists and records
// around `element`. Its own depth check lets an empty list or record one
// level further than a full one, so the limit is kept here, the same way as
// for the other parser.
json from_element(dom::element element, std::size_t depth) {
  switch (element.type()) {
    case dom::element_type::OBJECT: {
      if (depth >= JSON_MAX_DEPTH) throw JsonError(too_deep());
      dom::object object(element);
      MemberList<Size::known> members;
      members.reserve(object.size());
      for (auto [key, value] : object) {
        members.name(key);
        members.value(from_element(value, depth + 1));
      }
      return members.take();
    }
    case dom::element_type::ARRAY: {
      if (depth >= JSON_MAX_DEPTH) throw JsonError(too_deep());
      dom::array array(element);
      json out = json::array();
      out.get_ref<json::array_t&>().reserve(array.size());
      for (dom::element item : array) out.push_back(from_element(item, depth + 1));
      return out;
    }
    case dom::element_type::STRING: return json(std::string(std::string_view(element)));
    case dom::element_type::INT64: return json(std::int64_t(element));
    case dom::element_type::UINT64: return json(std::uint64_t(element));
    case dom::element_type::DOUBLE: return json(double(element));
    case dom::element_type::BOOL: return json(bool(element));
    case dom::element_type::NULL_VALUE: return json(nullptr);
  }
  throw JsonError("unknown value type");
}

// Builds the record from nlohmann's parser events, with the same depth
// limit and the same rule for repeated names as the fast path; its own
// builder has neither a limit nor a linear way to add members.
class RecordBuilder {
 public:
  json take() { return std::move(root_); }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t&) { throw JsonError("binary value"); }
  bool start_object(std::size_t) { return open(true); }
  bool key(json::string_t& name) {
    innermost().members.name(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { throw JsonError(e.what()); }

 private:
  // One per level of nesting, kept for the next list or record at that
  // level, so the member list of a record allocates once per level, not
  // once per record.
  struct Open {
    bool record = false;
    MemberList<Size::unknown> members;
    json list;
  };

  Open& innermost() { return open_[depth_ - 1]; }
  bool open(bool record) {
    if (depth_ >= JSON_MAX_DEPTH) throw JsonError(too_deep());
    if (depth_ == open_.size()) open_.emplace_back();
    Open& level = open_[depth_++];
    level.record = record;
    if (!record) level.list = json::array();
    return true;
  }
  bool close() {
    Open& level = innermost();
    json done = level.record ? level.members.take() : std::move(level.list);
    --depth_;
    return put(std::move(done));
  }
  bool put(json value) {
    if (depth_ == 0) root_ = std::move(value);
    else if (innermost().record) innermost().members.value(std::move(value));
    else innermost().list.push_back(std::move(value));
    return true;
  }

  std::deque<Open> open_;  // a deque: a level stays where it is while deeper ones are added
  std::size_t depth_ = 0;
  json root_;
};

// Numbers simdjson cannot hold (integers past 64 bits) are rare: nlohmann's
// parser takes those documents and turns such numbers into doubles.
json parse_fallback(std::string_view text) {
  RecordBuilder builder;
  try {
    json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const json::exception& e) {
    throw JsonError(e.what());
  }
  return builder.take();
}

// The DOM interface picks the fastest kernel of this processor at run time.
// Strings are unescaped into the parser's own buffer, so `release_input` can
// free the input before the record is built: a 200 MB message then peaks
// near twice its size, not three times.
json parse_document(const char* data, std::size_t size, bool padded, const std::function<void()>& release_input) {
  std::string_view text(data, size);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw JsonError("unexpected byte-order mark");
  dom::parser parser;
  // One level more than the limit, for the reason given at from_element.
  if (auto code = parser.allocate(size, JSON_MAX_DEPTH + 1); code != simdjson::SUCCESS)
    throw JsonError(simdjson::error_message(code));
  dom::element root;
  auto code = parser.parse(data, size, !padded).get(root);
  if (code == simdjson::NUMBER_ERROR) return parse_fallback(text);
  if (code == simdjson::DEPTH_ERROR) throw JsonError(too_deep());
  if (code != simdjson::SUCCESS) throw JsonError(simdjson::error_message(code));
  if (release_input) release_input();
  return from_element(root, 0);
}

}  // namespace

json parse_json(std::string_view text) { return parse_document(text.data(), text.size(), false, {}); }

static_assert(JSON_PARSE_PADDING >= simdjson::SIMDJSON_PADDING);

json parse_json_padded(std::string_view text, std::size_t capacity, const std::function<void()>& release_input) {
  bool padded = capacity >= text.size() + simdjson::SIMDJSON_PADDING;
  return parse_document(text.data(), text.size(), padded, release_input);
}

namespace {

// ---- writing ----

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

void release_in_parts(json&& value) {
  json gone = std::move(value);
  // Below a few parts the threads would cost more than they spare.
  constexpr std::size_t PART = 8192;
  if (!gone.is_array() || gone.size() < 2 * PART) return;
  auto& items = gone.get_ref<json::array_t&>();
  const std::size_t parts = std::clamp<std::size_t>(items.size() / PART, 1, parallel_parts_max());
  run_in_parts(parts, [&](std::size_t p) {
    for (std::size_t i = items.size() * p / parts, end = items.size() * (p + 1) / parts; i < end; ++i) items[i] = nullptr;
  });
}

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

std::size_t nesting_depth(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t inner = 0;
  for (const json& item : value) inner = std::max(inner, nesting_depth(item));
  return inner + 1;
}

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return true;
  }
}

const json* member(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

const json* member_path(const json& record, std::string_view dotted) {
  const json* at = &record;
  while (at) {
    std::size_t dot = dotted.find('.');
    at = member(*at, dotted.substr(0, dot));
    if (dot == std::string_view::npos) return at;
    dotted.remove_prefix(dot + 1);
  }
  return nullptr;
}

json value_or(const json& record, std::string_view dotted, json fallback) {
  const json* found = member_path(record, dotted);
  return found ? *found : std::move(fallback);
}

}  // namespace hs
