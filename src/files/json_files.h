// The JSON exchange files: reading the accounting side's goods, users,
// cells and orders-in files, and writing the orders out, either appended to
// the one orders file through its queued writer or one file per document.
// Any thread, several at once (synchronisations on workers): the reads
// share nothing but what SharedJsonFiles guards, and the orders writer
// guards itself.
#pragma once

#include "core/json_text.h"
#include "files/queue_writer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace hs {

// What reading a JSON file came to.
struct JsonFileRead {
  enum class Outcome { parsed, missing, blank, failed };
  Outcome outcome = Outcome::failed;
  json value = json::object();  // the parsed value; {} unless parsed
  std::string error;            // why, unless parsed
};

// Reads, decodes (a leading UTF-8 byte-order mark is skipped when the
// encoding is UTF-8) and parses one file. Logs "Reading and parsing file:
// {path}" and, unless parsed, "Unable to read/parse json file {path}:
// {error}". Never throws.
JsonFileRead read_json_file(const std::filesystem::path& path, std::string_view encoding);

// The accounting side's input files: always UTF-8, byte-order mark or not.
// Returns the parsed value of whatever kind, or {} when the file cannot be
// read, decoded or parsed (logged as above).
json load_json_binary(const std::filesystem::path& path);
// Same in another encoding (the orders writer's read-back).
json load_json_binary(const std::filesystem::path& path, std::string_view encoding);

// A value made of a list held compact when it is first asked for, on the
// asker's thread, the list held until then and let go once it is made.
// Any thread: later askers wait for the first.
template <class Value>
class MadeFromList {
 public:
  MadeFromList(JsonList list, std::function<Value(JsonList&&)> make)
      : is_list_(list.is_list()), list_(std::move(list)), make_(std::move(make)) {}

  bool is_list() const { return is_list_; }
  const Value& get() const {
    std::lock_guard lock(mutex_);
    if (!value_) {
      value_.emplace(make_(std::move(*list_)));
      list_.reset();
    }
    return *value_;
  }

 private:
  const bool is_list_;
  mutable std::mutex mutex_;  // over the two below, made once
  mutable std::optional<JsonList> list_;
  mutable std::optional<Value> value_;
  std::function<Value(JsonList&&)> make_;
};

// The accounting side's input files read by synchronisations running at
// the same time: a file that holds, byte for byte (by its size and SHA-256
// digest), what a reader still holding its value parsed is not parsed
// again; that value is handed out, read-only, to every reader. Otherwise as
// load_json_binary (UTF-8, the same log lines, {} for a file that cannot be
// read or parsed). Nothing is kept once the last reader lets its value go.
// Any thread; the readers of one file wait for the one that parses it.
class SharedJsonFiles {
 public:
  std::shared_ptr<const json> load(const std::filesystem::path& path);
  // What `make` makes of the file's list held compact (JsonList; of {},
  // not a list, when the file cannot be read or parsed), made when first
  // asked for (MadeFromList): the file is read and parsed here, and shared
  // as above, apart from the values of other kinds. A goods file's records
  // take a fraction of their memory so until they are made.
  template <class Value>
  std::shared_ptr<const MadeFromList<Value>> load_made(const std::filesystem::path& path,
                                                       std::function<Value(JsonList&&)> make) {
    auto made = [&](JsonList&& list) -> std::shared_ptr<const void> {
      return std::make_shared<const MadeFromList<Value>>(std::move(list), make);
    };
    return std::static_pointer_cast<const MadeFromList<Value>>(load_erased(
        path, typeid(Value), [&](std::string_view body) { return made(JsonList::parse(body)); },
        [&](json failed) { return made(JsonList(std::move(failed))); }));
  }

  // The bytes a value was parsed from, as far as telling a change goes.
  struct FileDigest {
    std::uintmax_t size = 0;
    std::string sha256;
  };

 private:
  using Make = std::function<std::shared_ptr<const void>(std::string_view body)>;
  using Failed = std::function<std::shared_ptr<const void>(json failed)>;
  // The value of kind `kind` for the file at `path`: held, or `parse`d
  // from its text (throwing JsonError for text it cannot take); `failed`'s
  // when it cannot be read or parsed.
  std::shared_ptr<const void> load_erased(const std::filesystem::path& path, std::type_index kind, const Make& parse,
                                          const Failed& failed);

  struct Slot {
    std::mutex mutex;  // over the two below
    FileDigest file;
    std::weak_ptr<const void> value;
  };
  std::mutex mutex_;  // over slots_; a slot's own over its content
  std::map<std::pair<std::type_index, std::filesystem::path>, std::unique_ptr<Slot>> slots_;
};

// The orders-in file as the list of incoming documents: a list as it is;
// an empty record, an empty file and a file that cannot be read or parsed
// (logged as above; a missing file among them) give no documents. Anything
// else (a record with members, a text, a number, true, false, null) throws
// std::runtime_error naming the file and what it holds: the accounting
// side wrote something other than documents, and the synchronisation must
// stop before any closed document leaves the device.
json load_orders_in(const std::filesystem::path& path);

// The file of one document when server.sync-format.separate_out is on
// (below). Throws when the document has no type.
std::filesystem::path document_file_path(const json& document, const json& settings);

// Hands a synchronisation's orders out (a list of documents, possibly
// empty) to the accounting side, as `settings` say:
// server.sync-format.separate_out true: one file per document, "{title}.json"
// in "{Type}/out" under the data folder, in server.sync-format.encoding as
// it stands now, pretty when server.sync-format.design is exactly
// "beautify", else compact; a file that cannot be made is logged
// ("Файл {title}.json не может быть создан: {error}") and the others go on.
// Otherwise: appended to the orders file through `orders_writer`, also
// when the list is empty. Errors are logged, never thrown.
// `on_written` runs once every document is on disk: on the writer thread
// after the orders file was replaced, or here after the last per-document
// file; never when one of them could not be written. `on_given_up` runs
// instead when one will not be (QueueWriter::add).
// `on_writing`: QueueWriter::add's, for the orders file only.
void write_json(const json& orders_out, const json& settings, QueueWriter& orders_writer,
                std::function<void()> on_written = {}, std::function<void()> on_given_up = {},
                std::function<void(std::string_view bytes)> on_writing = {});

}  // namespace hs
