// JSON text read into records (simdjson, and nlohmann's parser for the
// numbers simdjson cannot hold), the release of large lists in parts, and
// the lookups and truth test every module applies to records.
#include "core/json_text.h"

#include "core/config.h"
#include "core/json_text_parts.h"
#include "core/region_pages.h"
#include "core/thread.h"

#include <boost/unordered/unordered_flat_set.hpp>
#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace hs {
namespace {

namespace dom = simdjson::dom;

using json_parts::too_deep;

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

// A database-sized text (a base64 member of a whole message) goes to pages
// made present on several threads first: the copy alone then writes them.
json text_value(std::string_view text) {
  if (text.size() < REGION_IN_PARTS_BYTES) return json(std::string(text));
  std::string out;
  out.reserve(text.size());
  fault_in_parts(out.data(), text.size());
  out.assign(text);
  return json(std::move(out));
}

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
    case dom::element_type::STRING: return text_value(std::string_view(element));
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

// parse_into_document, in its two stages for a large text: what the first
// one found tells how much of the document's text buffer the second will
// write (each text ends before the next structural character, and takes
// its length and a final zero besides), and those pages are made present
// beforehand.
simdjson::error_code parse_into(dom::parser& parser, dom::document& document, const char* data, std::size_t size,
                                bool padded) {
  if (size < REGION_IN_PARTS_BYTES) return parser.parse_into_document(document, data, size, !padded).error();
  simdjson::padded_string copy;
  if (!padded) {
    copy = simdjson::padded_string(data, size);
    if (!copy.data()) return simdjson::MEMALLOC;
    data = copy.data();
  }
  if (auto code = document.allocate(size); code != simdjson::SUCCESS) return code;
  auto& stages = *parser.implementation;
  if (auto code = stages.stage1(reinterpret_cast<const std::uint8_t*>(data), size, simdjson::stage1_mode::regular);
      code != simdjson::SUCCESS)
    return code;
  const std::uint32_t* at = stages.structural_indexes.get();
  const std::uint32_t count = stages.n_structural_indexes;
  std::size_t texts = 0;
  for (std::uint32_t i = 0; i < count; ++i)
    if (data[at[i]] == '"') texts += (i + 1 < count ? at[i + 1] : size) - at[i] + 5;
  // Many short texts (a list of empty ones) bound more than the buffer
  // holds: never past the room document::allocate gave it.
  fault_in_parts(document.string_buf.get(), std::min(texts, 5 * size / 3 + simdjson::SIMDJSON_PADDING));
  return stages.stage2(document);
}

// The DOM interface picks the fastest kernel of this processor at run time.
// Strings are unescaped into simdjson's own buffer, so `release_input` can
// free the input before the record is built: a 200 MB message then peaks
// near twice its size, not three times.
json parse_document(const char* data, std::size_t size, bool padded, const std::function<void()>& release_input) {
  std::string_view text(data, size);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw JsonError("unexpected byte-order mark");
  dom::parser parser;
  // One level more than the limit, for the reason given at from_element.
  if (auto code = parser.allocate(size, JSON_MAX_DEPTH + 1); code != simdjson::SUCCESS)
    throw JsonError(simdjson::error_message(code));
  dom::document document;
  dom::element root;
  auto code = parse_into(parser, document, data, size, padded);
  if (code == simdjson::SUCCESS) root = document.root();
  if (code == simdjson::NUMBER_ERROR) return parse_fallback(text);
  if (code == simdjson::DEPTH_ERROR) throw JsonError(too_deep());
  if (code != simdjson::SUCCESS) throw JsonError(simdjson::error_message(code));
  if (release_input) release_input();
  json record = from_element(root, 0);
  // Both are sized for the worst case of the text's length, and at least
  // that much of them is theirs to give back before the free.
  give_back_in_parts(document.string_buf.get(), size);
  give_back_in_parts(document.tape.get(), size * sizeof(std::uint64_t));
  return record;
}

}  // namespace

json parse_json(std::string_view text) { return parse_document(text.data(), text.size(), false, {}); }

static_assert(JSON_PARSE_PADDING >= simdjson::SIMDJSON_PADDING);

json parse_json_padded(std::string_view text, std::size_t capacity, const std::function<void()>& release_input) {
  bool padded = capacity >= text.size() + simdjson::SIMDJSON_PADDING;
  return parse_document(text.data(), text.size(), padded, release_input);
}

// The tape and the texts of a large list are pages of their own, so that
// the pages of items already read can go back to the system while the
// rest is read (forget_items_before).
class Pages {
 public:
  static constexpr std::size_t LEAST = std::size_t(1) << 20;  // smaller ones come from the allocator

  explicit Pages(std::size_t bytes) : bytes_(bytes) {
    if (bytes_ < LEAST) return;
    void* at = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    at_ = static_cast<char*>(at);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() {
    if (at_) ::munmap(at_, bytes_);
  }

  char* at() const { return at_; }
  // Whole pages before byte `end` go back; nothing for the allocator's.
  void give_back_before(std::size_t end) {
    if (!at_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    end = std::min(end, bytes_) / page * page;
    if (end <= gone_) return;
    ::madvise(at_ + gone_, end - gone_, MADV_DONTNEED);
    gone_ = end;
  }

 private:
  char* at_ = nullptr;
  std::size_t bytes_;
  std::size_t gone_ = 0;
};

// The compact form: the document cut down to the tape and texts it uses
// (the parser sizes both for the worst case of the text's length), and
// where its items start on the tape.
struct JsonList::Compact {
  Compact(std::size_t words, std::size_t text_bytes)
      : tape_words(words), tape_pages(words * sizeof(std::uint64_t)), text_pages(text_bytes) {
    // The document frees what it holds unless it was mapped here.
    if (tape_pages.at()) document.tape.reset(reinterpret_cast<std::uint64_t*>(tape_pages.at()));
    else document.tape.reset(new std::uint64_t[words]);
    if (text_pages.at()) document.string_buf.reset(reinterpret_cast<std::uint8_t*>(text_pages.at()));
    else document.string_buf.reset(new std::uint8_t[text_bytes]);
  }
  ~Compact() {
    if (tape_pages.at()) (void)document.tape.release();
    if (text_pages.at()) (void)document.string_buf.release();
  }

  std::size_t tape_words;
  Pages tape_pages, text_pages;
  dom::document document;
  std::vector<dom::element> items;
  // forget_items_before's place: the next item's first word on the tape.
  std::size_t forgotten = 0;
  std::size_t next_word = 2;  // past the root and the list's own word
};

namespace {

// What of `document`'s tape and texts the parse used. Lists and records are
// held to from_element's depth limit here, before any item is asked for:
// the parse then fails as parse_json's would.
std::pair<std::size_t, std::size_t> used_part(const dom::document& document) {
  const std::uint64_t* tape = document.tape.get();
  const std::size_t end = static_cast<std::size_t>(tape[0] & simdjson::internal::JSON_VALUE_MASK);
  std::size_t texts = 0, open = 0;
  for (std::size_t at = 1; at < end; ++at) {
    const std::uint64_t payload = tape[at] & simdjson::internal::JSON_VALUE_MASK;
    switch (static_cast<char>(tape[at] >> 56)) {
      case '{':
      case '[':
        if (open >= JSON_MAX_DEPTH) throw JsonError(too_deep());
        ++open;
        break;
      case '}':
      case ']': --open; break;
      case '"': {
        std::uint32_t length;
        std::memcpy(&length, document.string_buf.get() + payload, sizeof length);
        texts = std::max<std::size_t>(texts, payload + sizeof length + length + 1);
        break;
      }
      case 'l':
      case 'u':
      case 'd': ++at; break;  // the number's own word follows
      default: break;
    }
  }
  return {end + 1, texts};
}

}  // namespace

JsonList::JsonList() = default;
JsonList::JsonList(json value) : value_(std::move(value)) {}
JsonList::JsonList(JsonList&&) noexcept = default;
JsonList& JsonList::operator=(JsonList&&) noexcept = default;
JsonList::~JsonList() = default;

JsonList JsonList::parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw JsonError("unexpected byte-order mark");
  dom::document parsed;
  dom::element root;
  {
    dom::parser parser;
    // One level more than the limit, for the reason given at from_element.
    if (auto code = parser.allocate(text.size(), JSON_MAX_DEPTH + 1); code != simdjson::SUCCESS)
      throw JsonError(simdjson::error_message(code));
    auto code = parser.parse_into_document(parsed, text.data(), text.size()).get(root);
    if (code == simdjson::NUMBER_ERROR) return JsonList(parse_fallback(text));
    if (code == simdjson::DEPTH_ERROR) throw JsonError(too_deep());
    if (code != simdjson::SUCCESS) throw JsonError(simdjson::error_message(code));
  }
  if (root.type() != dom::element_type::ARRAY) return JsonList(from_element(root, 0));
  const auto [tape, texts] = used_part(parsed);
  auto compact = std::make_unique<Compact>(tape, std::max<std::size_t>(texts, 1));
  std::memcpy(compact->document.tape.get(), parsed.tape.get(), tape * sizeof(std::uint64_t));
  std::memcpy(compact->document.string_buf.get(), parsed.string_buf.get(), texts);
  parsed = dom::document();
  dom::array items(compact->document.root());
  compact->items.reserve(items.size());
  for (dom::element item : items) compact->items.push_back(item);
  JsonList list;
  list.compact_ = std::move(compact);
  return list;
}

bool JsonList::is_list() const { return compact_ || value_.is_array(); }

std::size_t JsonList::size() const { return compact_ ? compact_->items.size() : value_.is_array() ? value_.size() : 0; }

json JsonList::item(std::size_t i) const { return compact_ ? from_element(compact_->items.at(i), 1) : value_.at(i); }

json JsonList::value() const {
  if (!compact_) return value_;
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(compact_->items.size());
  for (dom::element item : compact_->items) out.push_back(from_element(item, 1));
  return out;
}

void JsonList::forget_items_before(std::size_t end) {
  if (!compact_ || (!compact_->tape_pages.at() && !compact_->text_pages.at())) return;
  Compact& c = *compact_;
  end = std::min(end, c.items.size());
  const std::uint64_t* tape = c.document.tape.get();
  // Each item's words follow the last one's: a list or record ends where
  // its first word says, a number takes two words, anything else one.
  std::size_t word = c.next_word;
  for (; c.forgotten < end; ++c.forgotten) {
    const char kind = static_cast<char>(tape[word] >> 56);
    const std::uint64_t payload = tape[word] & simdjson::internal::JSON_VALUE_MASK;
    if (kind == '{' || kind == '[') word = static_cast<std::size_t>(payload & 0xffffffffu);
    else if (kind == 'l' || kind == 'u' || kind == 'd') word += 2;
    else ++word;
  }
  c.next_word = word;
  // The texts of later items begin at the first text from here on (the
  // root's word, which tells where the tape ends, may be gone already).
  std::size_t texts_end = std::string::npos;
  for (std::size_t at = word; at < c.tape_words; ++at) {
    const char kind = static_cast<char>(tape[at] >> 56);
    if (kind == '"') {
      texts_end = static_cast<std::size_t>(tape[at] & simdjson::internal::JSON_VALUE_MASK);
      break;
    }
    if (kind == 'l' || kind == 'u' || kind == 'd') ++at;
  }
  c.tape_pages.give_back_before(word * sizeof(std::uint64_t));
  c.text_pages.give_back_before(texts_end);
}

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
