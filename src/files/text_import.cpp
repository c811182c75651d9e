#include "files/text_import.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/config.h"
#include "core/log.h"
#include "core/thread.h"
#include "files/encoding.h"
#include "files/template_failure.h"
#include "core/whole_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace hs {
namespace {

using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
using CompileContext = std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "PCRE2 error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// The pattern in UTF mode with Unicode classes (\d, \w, \s), a line feed as
// the only line end, and JIT-compiled when the platform allows.
Code compile_pattern(const std::string& pattern) {
  CompileContext context(pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, context.get()),
            &pcre2_code_free);
  if (!code) throw TemplateFailure(pcre2_message(error) + " at position " + std::to_string(offset));
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  return code;
}

struct Field {
  std::string name;
  std::vector<std::string> keys;  // bracketed keys; empty for a plain field
};

// "barcode, additional[unit]": spaces go, "," splits, "name[k1][k2]" nests.
std::vector<Field> parse_fields(std::string_view list) {
  std::string squeezed;
  for (char c : list)
    if (c != ' ') squeezed += c;
  std::vector<Field> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = squeezed.find(',', start);
    std::string text = squeezed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    Field field;
    std::size_t at = 0;
    while (true) {
      std::size_t open = text.find('[', at);
      if (open == std::string::npos) break;
      std::size_t close = text.find(']', open + 1);
      if (close == std::string::npos) break;
      field.keys.push_back(text.substr(open + 1, close - open - 1));
      at = close + 1;
    }
    field.name = field.keys.empty() ? text : text.substr(0, text.find('['));
    // The list of records and the record take two levels: no record built
    // here may nest deeper than a parse of any JSON text would.
    if (field.keys.size() > JSON_MAX_DEPTH - 2)
      throw std::runtime_error("Import field " + field.name + " nests " + std::to_string(field.keys.size()) +
                               " keys; at most " + std::to_string(JSON_MAX_DEPTH - 2) + " are allowed");
    fields.push_back(std::move(field));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

// Python's str.isspace() set: what "white space in the Unicode sense" means
// to the accounting side's tools, no-break space included.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the space character at the start of s, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 > 0x20 && b0 < 0x80) return 0;  // the common case: a printable ASCII character
  if (b0 < 0x80) return unicode_space(b0) ? 1 : 0;
  if (b0 == 0xC2 && s.size() >= 2) return unicode_space(static_cast<unsigned char>(s[1])) ? 2 : 0;
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3) {
    char32_t c = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[2]) & 0x3F);
    return unicode_space(c) ? 3 : 0;
  }
  return 0;
}

// Same at the end of s (valid UTF-8).
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  auto last = static_cast<unsigned char>(s.back());
  if (last > 0x20 && last < 0x80) return 0;
  if (last < 0x80) return unicode_space(last) ? 1 : 0;
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
  std::size_t len = s.size() - start;
  return leading_space(s.substr(start)) == len ? len : 0;
}

std::string_view strip(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// Line feeds in the text, eight bytes a step: a byte-wise count costs as
// much as matching a tenth of the lines.
std::size_t count_line_feeds(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, low7 = 0x7F7F7F7F7F7F7F7FULL, high = ~low7;
  std::size_t count = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    std::uint64_t x = word ^ (ones * '\n');           // a line feed becomes a zero byte
    std::uint64_t nonzero = ((x & low7) + low7) | x;  // high bit set in every byte but a zero one
    // One in the low bit of each byte that was a line feed, summed by the
    // multiplication into the top byte.
    count += static_cast<std::size_t>((((~nonzero & high) >> 7) * ones) >> 56);
  }
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

// Every line end (LF, CR LF, lone CR) becomes one line feed, in place;
// returns the size left.
std::size_t unify_line_ends(char* data, std::size_t size) {
  std::size_t out = 0;
  const char* cr = static_cast<const char*>(std::memchr(data, '\r', size));
  if (!cr) return size;
  out = static_cast<std::size_t>(cr - data);
  for (std::size_t i = out; i < size; ++i) {
    char c = data[i];
    if (c == '\r') {
      data[out++] = '\n';
      if (i + 1 < size && data[i + 1] == '\n') ++i;
    } else {
      data[out++] = c;
    }
  }
  return out;
}

// Adds one field's value to the record: a new name takes it, a repeated one
// merges records one level deep.
void put_field(json& record, const std::string& name, json value) {
  auto& members = record.get_ref<json::object_t&>();
  auto found = members.find(name);
  if (found == members.end()) {
    members.emplace(name, std::move(value));
    return;
  }
  json& present = found->second;
  if (!present.is_object() || !value.is_object())
    throw TemplateFailure("field " + name + " repeats, and its values are not both records");
  for (auto& [key, member_value] : value.items()) present[key] = std::move(member_value);
}

// The record every matching line gives, worked out once from the field list
// so that a line costs only its own values: each name in the order of its
// first field, holding either one field's text or the members its bracketed
// fields leave after the one-level merge (a later field with the same first
// key takes that member's place). Only for field lists where no repeated
// name meets a text; those fail at their first matching line and go
// through put_field, which reports them.
struct RecordShape {
  struct Member {
    std::string key;
    std::size_t field;                    // whose value it holds
    std::vector<std::string> inner_keys;  // the field's keys after the first
  };
  struct Name {
    std::string name;
    std::size_t field = 0;        // for a text
    std::vector<Member> members;  // for a record; empty for a text
    bool record = false;
  };
  std::vector<Name> names;
  bool usable = true;
};

RecordShape record_shape(const std::vector<Field>& fields) {
  RecordShape shape;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const Field& field = fields[f];
    auto it = std::find_if(shape.names.begin(), shape.names.end(),
                           [&](const RecordShape::Name& n) { return n.name == field.name; });
    if (it == shape.names.end()) {
      RecordShape::Name name;
      name.name = field.name;
      name.field = f;
      name.record = !field.keys.empty();
      shape.names.push_back(std::move(name));
      it = shape.names.end() - 1;
      if (!it->record) continue;
    } else if (!it->record || field.keys.empty()) {
      shape.usable = false;
      return shape;
    }
    std::vector<std::string> inner(field.keys.begin() + 1, field.keys.end());
    auto member = std::find_if(it->members.begin(), it->members.end(),
                               [&](const RecordShape::Member& m) { return m.key == field.keys.front(); });
    if (member == it->members.end()) it->members.push_back({field.keys.front(), f, std::move(inner)});
    else *member = {field.keys.front(), f, std::move(inner)};
  }
  return shape;
}

// The record of one line along the shape: members placed directly, each
// level sized to what it will hold.
json shaped_record(const RecordShape& shape, const std::vector<std::string_view>& values) {
  json record(json::value_t::object);
  auto& members = record.get_ref<json::object_t&>();
  members.reserve(shape.names.size());
  for (const RecordShape::Name& name : shape.names) {
    if (!name.record) {
      members.emplace_back(name.name, json(values[name.field]));
      continue;
    }
    json level(json::value_t::object);
    auto& inner = level.get_ref<json::object_t&>();
    inner.reserve(name.members.size());
    for (const RecordShape::Member& m : name.members) {
      if (m.inner_keys.empty()) inner.emplace_back(m.key, json(values[m.field]));
      else inner.emplace_back(m.key, nest_dict(m.inner_keys, json(values[m.field])));
    }
    members.emplace_back(name.name, std::move(level));
  }
  return record;
}

// What the lines of one file are matched and built with. Shared read-only
// by the threads importing its chunks: a compiled pattern, its JIT code
// included, serves several matches at once, each with its own match data.
struct LineTemplate {
  LineTemplate(const pcre2_code* code, const std::vector<Field>& fields, const RecordShape& shape,
               const PieceDecoder* pieces)
      : code(code), fields(fields), shape(shape), pieces(pieces) {
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    // The JIT's own entry skips the checks pcre2_match repeats at every
    // line; it does not check UTF either, which decoding has done.
    std::size_t jit_size = 0;
    jit = pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
  }

  const pcre2_code* code;
  const std::vector<Field>& fields;
  const RecordShape& shape;
  const PieceDecoder* pieces;  // null when the text is UTF-8 already
  std::uint32_t groups = 0;
  bool jit = false;
};

// Appends the records of the lines of `text` (whole lines, the last maybe
// without its line feed) to `records` in line order. Throws at the first
// line that fails, the records of the lines before it kept. Given
// `first_failed`, the lowest chunk of the same file that has failed so far,
// it stops once a chunk before `chunk` has failed: nothing after that
// failure is kept.
void import_lines(const LineTemplate& t, std::string_view text, json::array_t& records,
                  const std::atomic<std::size_t>* first_failed = nullptr, std::size_t chunk = 0) {
  MatchData match(pcre2_match_data_create_from_pattern(t.code, nullptr), &pcre2_match_data_free);
  if (!match) throw std::bad_alloc();
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  std::vector<std::string_view> values(t.groups);
  std::string decoded_line;
  const char* data = text.data();
  const std::size_t size = text.size();
  for (std::size_t start = 0; start < size;) {
    if (first_failed && first_failed->load(std::memory_order_relaxed) < chunk) return;
    const char* lf = static_cast<const char*>(std::memchr(data + start, '\n', size - start));
    std::size_t end = lf ? static_cast<std::size_t>(lf - data) + 1 : size;  // the line with its line feed
    std::string_view line(data + start, end - start);
    start = end;
    if (t.pieces) {
      decoded_line.clear();
      t.pieces->decode_append(line, decoded_line);
      line = decoded_line;
    }
    // The text is valid UTF-8 by now: decoding checked it.
    int rc = t.jit ? pcre2_jit_match(t.code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                                     match.get(), nullptr)
                   : pcre2_match(t.code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                                 PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    if (rc < 0) throw TemplateFailure(pcre2_message(rc));
    if (t.groups == 0) continue;
    for (std::uint32_t g = 1; g <= t.groups; ++g) {
      if (static_cast<int>(g) >= rc || ovector[2 * g] == PCRE2_UNSET)
        throw TemplateFailure("group " + std::to_string(g) + " took no part in the match");
      values[g - 1] = strip(line.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]));
    }
    if (values.size() < t.fields.size())
      throw TemplateFailure(std::to_string(t.fields.size()) + " fields but " + std::to_string(values.size()) +
                            " values");
    if (t.shape.usable) {
      records.push_back(shaped_record(t.shape, values));
      continue;
    }
    json record = json::object();
    record.get_ref<json::object_t&>().reserve(t.fields.size());
    for (std::size_t f = 0; f < t.fields.size(); ++f) {
      json value = std::string(values[f]);
      if (t.fields[f].keys.empty()) put_field(record, t.fields[f].name, std::move(value));
      else put_field(record, t.fields[f].name, nest_dict(t.fields[f].keys, std::move(value)));
    }
    records.push_back(std::move(record));
  }
}

// A text smaller than this is imported on the calling thread, with no
// thread started: a megabyte of lines takes a few milliseconds on one, and
// below that starting threads and gathering their records save too little.
constexpr std::size_t PARALLEL_IMPORT_BYTES = 1 << 20;
// The least text worth a thread of its own.
constexpr std::size_t IMPORT_CHUNK_BYTES_MIN = 1 << 18;
// Chunks for each thread, taken in turn by whichever thread is free: a
// thread's first records cost it more while its heap is new, and with one
// chunk each the slowest thread held the import up to twice as long as the
// calling thread took for its own.
constexpr std::size_t CHUNKS_PER_THREAD = 4;
// The most threads a large text's lines take, more than the server's
// parallel_parts_max(): much of a thread's time building records goes to
// the allocator and to faulting in fresh memory, which more threads do side
// by side. 500,000 lines took 16-18 ms on twelve threads of a 15-thread
// machine against 20-26 ms on eight, and hardly less on fifteen.
constexpr std::size_t IMPORT_THREADS_MAX = 12;

std::size_t import_thread_count(std::size_t text_size) {
  if (text_size < PARALLEL_IMPORT_BYTES) return 1;
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, IMPORT_THREADS_MAX);
  return std::min(threads, text_size / IMPORT_CHUNK_BYTES_MIN);
}

// `text` cut after line feeds into at most `count` runs of whole lines of
// about the same size, in order; none is empty.
std::vector<std::string_view> line_chunks(std::string_view text, std::size_t count) {
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  for (std::size_t c = 1; c < count && start < text.size(); ++c) {
    std::size_t lf = text.find('\n', std::max(start, text.size() / count * c));
    if (lf == std::string_view::npos) break;
    chunks.push_back(text.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  if (start < text.size()) chunks.push_back(text.substr(start));
  return chunks;
}

// Moves the records of `built` in order into `records` from `at` on, each
// array's on one of a few threads: the room is there already.
void place_records(std::vector<json::array_t>& built, json::array_t& records, std::size_t at) {
  std::vector<std::size_t> starts;
  for (const json::array_t& chunk : built) {
    starts.push_back(at);
    at += chunk.size();
  }
  const std::size_t parts = std::min(parallel_parts_max(), built.size());
  run_in_parts(parts, [&](std::size_t part) {
    for (std::size_t c = part; c < built.size(); c += parts) {
      std::move(built[c].begin(), built[c].end(), records.begin() + static_cast<std::ptrdiff_t>(starts[c]));
      json::array_t().swap(built[c]);
    }
  });
}

// import_lines over chunks of `text` on `threads` threads, each taking the
// next chunk no thread has taken, the chunks' records then moved after
// those in `records` in file order. A failing line ends the import as it
// would on one thread: the earliest failing chunk's exception is thrown
// again once the records of the chunks before it and of its own lines
// before the failure are in `records`; later chunks stop early and their
// records are dropped.
void import_in_chunks(const LineTemplate& t, std::string_view text, std::size_t threads, json::array_t& records) {
  const std::vector<std::string_view> chunks = line_chunks(text, threads * CHUNKS_PER_THREAD);
  std::vector<json::array_t> built(chunks.size());
  std::vector<std::exception_ptr> failures(chunks.size());
  std::exception_ptr no_room;
  const std::size_t before = records.size();
  // Each on a line of the cache of its own: the first failure is read by
  // every thread at every line, the next chunk written at every chunk.
  struct alignas(64) {
    std::atomic<std::size_t> chunk;
  } first_failed{chunks.size()}, next{0};
  auto import_chunk = [&](std::size_t c) {
    // Built in an array of the thread's own and handed over when done: the
    // arrays side by side in `built` share lines of the cache, and every
    // thread writing its array's end at every record made those lines
    // bounce between the cores, doubling the threads' time.
    json::array_t own;
    try {
      own.reserve(count_line_feeds(chunks[c]) + 1);
      import_lines(t, chunks[c], own, &first_failed.chunk, c);
    } catch (...) {
      failures[c] = std::current_exception();
      std::size_t seen = first_failed.chunk.load();
      while (c < seen && !first_failed.chunk.compare_exchange_weak(seen, c)) {
      }
    }
    built[c] = std::move(own);
  };
  run_in_parts(std::min(threads, chunks.size()), [&](std::size_t part) {
    // The calling thread first makes the room of a record a line while the
    // others start on the lines, so that the records can go into place on
    // several threads: growing the list by each chunk's records in turn,
    // on the calling thread alone once the others were done, took 4 ms of
    // a 15 MB file's 25.
    if (part == 0) {
      try {
        records.resize(before + count_line_feeds(text) + 1);
      } catch (...) {
        no_room = std::current_exception();
      }
    }
    for (std::size_t c; (c = next.chunk.fetch_add(1)) < chunks.size();) import_chunk(c);
  });
  if (no_room) {
    records.resize(before);
    std::rethrow_exception(no_room);
  }
  const std::size_t failed = first_failed.chunk.load();
  built.resize(std::min(failed + 1, chunks.size()));
  std::size_t total = before;
  for (const json::array_t& chunk : built) total += chunk.size();
  place_records(built, records, before);
  records.resize(total);
  if (failed < chunks.size()) std::rethrow_exception(failures[failed]);
}

}  // namespace

std::string settle_text_files_encoding(const json& settings) {
  EncodingSetting setting = encoding_setting(settings);
  if (setting.text && Encoding::find(setting.name)) return setting.name;
  return std::string(FILES_ENCODING_DEFAULT);
}

json nest_dict(const std::vector<std::string>& keys, json value) {
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    json level = json::object();
    level.emplace(*key, std::move(value));
    value = std::move(level);
  }
  return value;
}

namespace {

// The pattern and the field list of server.templates.in.{kind}, or null
// when there is none to use (absent, or either part empty). Throws for a
// template of the wrong shape.
const json* import_template(const json& settings, std::string_view kind) {
  const json* templates = member_path(settings, "server.templates.in");
  if (!templates) return nullptr;
  if (!templates->is_object()) throw std::runtime_error("Setting server.templates.in must be a record");
  const json* entry = member(*templates, kind);
  if (!entry) return nullptr;
  std::string setting_name = "server.templates.in." + std::string(kind);
  if (!entry->is_array() || entry->size() != 2)
    throw std::runtime_error("Import template " + setting_name + " must be a list of a pattern and a field list");
  if (!truthy((*entry)[0]) || !truthy((*entry)[1])) return nullptr;
  if (!(*entry)[0].is_string() || !(*entry)[1].is_string())
    throw std::runtime_error("Import template " + setting_name + " must hold two texts");
  return entry;
}

}  // namespace

bool check_import_template(const json& settings, std::string_view kind) {
  const json* entry = import_template(settings, kind);
  if (!entry) return false;
  parse_fields((*entry)[1].get_ref<const std::string&>());
  try {
    compile_pattern((*entry)[0].get_ref<const std::string&>());
  } catch (const TemplateFailure& e) {
    throw std::runtime_error("the pattern does not compile: " + std::string(e.what()));
  }
  return true;
}

json load_txt_binary(const std::filesystem::path& path, std::string_view kind, const json& settings,
                     std::string_view encoding) {
  log("Reading and parsing file", path, "using template", std::string(kind));
  json result = json::array();
  const json* entry = import_template(settings, kind);
  if (!entry) return result;
  const std::string& pattern = (*entry)[0].get_ref<const std::string&>();
  const std::vector<Field> fields = parse_fields((*entry)[1].get_ref<const std::string&>());
  const RecordShape shape = record_shape(fields);

  try {
    const Encoding file_encoding = Encoding::named(encoding);
    const FileBytes file = read_file_bytes(path);
    // A large single-byte file is checked whole and then decoded a line at
    // a time into one small buffer: decoding it whole first wrote a second
    // copy of the file, larger than the first, only to read it once.
    std::optional<PieceDecoder> pieces = file_encoding.checked_piece_decoder(file.view());
    std::string decoded;
    char* data = file.data.get();
    std::size_t size = file.size;
    if (!pieces && !file_encoding.decodes_as_is(file.view())) {
      decoded = file_encoding.decode(file.view());
      data = decoded.data();
      size = decoded.size();
    }
    const std::string_view text(data, unify_line_ends(data, size));
    Code code = compile_pattern(pattern);
    const LineTemplate line_template(code.get(), fields, shape, pieces ? &*pieces : nullptr);
    auto& records = result.get_ref<json::array_t&>();
    if (std::size_t threads = import_thread_count(text.size()); threads > 1) {
      import_in_chunks(line_template, text, threads, records);
    } else {
      // One record a line at most; sizing the list up front spares its
      // regrowth on large catalogues.
      records.reserve(count_line_feeds(text) + 1);
      import_lines(line_template, text, records);
    }
  } catch (const std::exception& e) {
    report_template_failure(pattern, e);
  }
  return result;
}


}  // namespace hs
