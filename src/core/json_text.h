// The JSON records every module passes around, and the text forms the
// outside world expects of them: messages, settings and state files, orders
// files. Parsing goes through simdjson; records are nlohmann ordered_json, so
// members keep the order in which they were built or read.
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hs {

using json = nlohmann::ordered_json;

// Thrown by parse_json for text that is not one well-formed JSON value.
struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON value (surrounding white space allowed). Integers stay
// integers, fractions become doubles, integers past 64 bits become doubles
// too, a member seen twice keeps its first place and its last value. Lists
// and records nest at most JSON_MAX_DEPTH deep, whichever parser reads the
// text, so every writer here can take whatever a parse returns. Time grows
// linearly with the text, however many members a record has. A leading
// byte-order mark is an error; callers that accept one strip it first.
// Throws JsonError.
json parse_json(std::string_view text);

// Same, for text that may be followed by spare readable bytes (`capacity`
// counts from text.data()): with enough of them (simdjson's padding) the
// copy into a padded buffer is skipped. `release_input`, when given, is
// called once the text is no longer needed, before the record is built, so
// the caller can free a large network buffer early.
json parse_json_padded(std::string_view text, std::size_t capacity,
                       const std::function<void()>& release_input = {});
// The spare bytes past the text that spare that copy.
inline constexpr std::size_t JSON_PARSE_PADDING = 64;

// A list parsed once and held compact, in simdjson's document form (texts
// in one buffer, numbers unboxed: for a goods file under half the memory of
// its records), each item made a record only when asked. Text that parses
// to anything but a list, or only through parse_json's second parser (an
// integer past 64 bits), is held as the record parse_json returns. Read-only
// once made: any thread, several at once.
class JsonList {
 public:
  // As parse_json(text), throwing as it does.
  static JsonList parse(std::string_view text);
  JsonList();  // holds null
  // A value parsed already, held as it is.
  explicit JsonList(json value);
  JsonList(JsonList&&) noexcept;
  JsonList& operator=(JsonList&&) noexcept;
  ~JsonList();

  bool is_list() const;
  std::size_t size() const;  // the list's items; 0 for anything else
  // parse_json(text)[i], made anew at each call.
  json item(std::size_t i) const;
  // parse_json(text), made anew.
  json value() const;
  // Gives the memory of the items before `end` back to the system, as far
  // as it fills whole pages: a goods file's list is read once, item after
  // item, and need not be held whole to its last. Those items may not be
  // asked for again. Calls go forward (a smaller `end` than before does
  // nothing), one thread at a time; others may read items from `end` on
  // meanwhile.
  void forget_items_before(std::size_t end);

 private:
  struct Compact;
  std::unique_ptr<Compact> compact_;
  json value_;  // when there is no compact form
};

// Lets go of a value; a list of many records (a goods file holds hundreds
// of thousands) in parts on several threads, whose frees take that long
// on one. Any thread.
void release_in_parts(json&& value);

// Message form: members in record order, ", " between items, ": " after
// names, every non-ASCII character as \uXXXX (surrogate pairs past U+FFFF).
std::string message_text(const json& value);

// Lists and records around the innermost value: 0 for a scalar, 1 for [] or
// [1], 2 for [[1]].
std::size_t nesting_depth(const json& value);

// Every form below throws JsonError for a value nested deeper than
// JSON_MAX_DEPTH, which no parse would read back; a message wraps what it
// carries, so a record parsed at the limit can be too deep to send.

// settings.json / state.json form: members sorted by code point at every
// level, 4-space indent, "," at line ends, ": ", ASCII only, no final line end.
std::string settings_text(const json& value);

// Orders-file forms: non-ASCII characters kept as they are.
std::string pretty_text(const json& value);   // sorted, indented as above
std::string compact_text(const json& value);
// The same appended to `out`.
void append_compact_text(std::string& out, const json& value);  // record order, ", " and ": "

struct TextForm {
  bool sorted = false;  // members sorted by code point
  int indent = -1;      // < 0: one line with ", " separators
  bool ascii = true;    // escape every non-ASCII character
  // Stop writing once the text reaches this many bytes (previews of huge
  // records in log lines); the text is then cut, not valid JSON.
  std::size_t limit = std::string::npos;
  // Refuse (JsonError) lists and records nested deeper than this.
  std::size_t max_depth = std::string::npos;
};
std::string to_text(const json& value, TextForm form);
// A text value in the message form, written from a view and appended to
// `out` (a database-sized text written once, not copied again).
void append_text_view(std::string& out, std::string_view text, bool ascii = true);

// Number texts: integers as digits; doubles in the shortest form that
// reads back to the same value, ".0" on a whole double, exponent form
// outside 1e-4 .. 1e16.
std::string number_text(double value);

// Falsy: null, false, 0, 0.0, "", [] and {}. Everything else is truthy.
bool truthy(const json& value);

// Member lookup that treats a missing member, or a non-object parent, as
// absent. Returns nullptr when absent; a present null is returned as such.
const json* member(const json& record, std::string_view key);
// Walks a dotted path of members ("server.sync-format.type").
const json* member_path(const json& record, std::string_view dotted);

// The value at a dotted path, or `fallback` when absent (a present null
// stays null: no default applies then).
json value_or(const json& record, std::string_view dotted, json fallback);

}  // namespace hs
