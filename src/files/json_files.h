// The JSON exchange files: reading the accounting side's goods, users,
// cells and orders-in files, and writing the orders out, either appended to
// the one orders file through its queued writer or one file per document.
// Any thread, several at once (synchronisations on workers): the reads
// share nothing but what SharedJsonFiles guards, and the orders writer
// guards itself.
#pragma once

#include "core/json_text.h"
#include "files/queue_writer.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// The accounting side's input files read by synchronisations running at
// the same time: a file that holds, byte for byte, what a reader still
// holding its value parsed is not parsed again; that value is handed out,
// read-only, to every reader. Otherwise as load_json_binary (UTF-8, the
// same log lines, {} for a file that cannot be read or parsed). Nothing
// is kept once the last reader lets its value go. Any thread; the readers
// of one file wait for the one that parses it.
class SharedJsonFiles {
 public:
  std::shared_ptr<const json> load(const std::filesystem::path& path);

 private:
  struct Parsed {
    std::string bytes;  // the file as parsed, to tell a change
    json value;
    // The last synchronisation holding the file waits for its records to
    // go: hundreds of thousands of them, in parts on several threads.
    ~Parsed() { release_in_parts(std::move(value)); }
  };
  struct Slot {
    std::mutex mutex;
    std::weak_ptr<const Parsed> parsed;
  };
  std::mutex mutex_;  // over slots_; a slot's own over its content
  std::map<std::filesystem::path, std::unique_ptr<Slot>> slots_;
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
