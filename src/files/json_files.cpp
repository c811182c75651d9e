#include "files/json_files.h"

#include "core/fs_path.h"
#include "core/config.h"
#include "core/log.h"
#include "files/encoding.h"
#include "files/file_names.h"
#include "core/digest.h"
#include "core/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>
#include <stdexcept>

namespace hs {
namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void write_document_file(const json& document, const json& settings, bool beautify) {
  const std::filesystem::path path = document_file_path(document, settings);
  Encoding encoding = Encoding::named(encoding_setting(settings).name);
  std::string text = beautify ? pretty_text(document) : compact_text(document);
  replace_file(path, encoding.encode(text));
}

// What a value that should be a list is instead, for the operator.
std::string what_it_holds(const json& value) {
  constexpr std::size_t SHOWN_NAMES = 5;
  switch (value.type()) {
    case json::value_t::object: {
      std::string names;
      std::size_t n = 0;
      for (auto it = value.begin(); it != value.end(); ++it, ++n) {
        if (n == SHOWN_NAMES) {
          names += ", ...";
          break;
        }
        names += (n ? ", " : "") + compact_text(json(it.key()));
      }
      return "a record with the members " + names;
    }
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::null: return "null";
    default: return "the number " + compact_text(value);
  }
}

}  // namespace

namespace {

// read_json_file but for its first line, the parse left to `parse`, which
// is given the decoded text with its byte-order mark skipped (and may keep
// the text itself) and throws JsonError; it sets result.value where it
// makes one. The outcome and the error are set here.
JsonFileRead read_and_parse(const std::filesystem::path& path, std::string_view encoding,
                            const std::function<void(std::string_view body, std::string& text, JsonFileRead& result)>& parse) {
  JsonFileRead result;
  try {
    std::string bytes;
    try {
      bytes = read_whole_file(path);
    } catch (const FileError& e) {
      result.outcome = e.code().value() == ENOENT ? JsonFileRead::Outcome::missing : JsonFileRead::Outcome::failed;
      result.error = e.what();
    }
    if (result.error.empty()) {
      Encoding enc = Encoding::named(encoding);
      // Decoded in place where it can be: a goods file is held once, not twice.
      std::string text = enc.decode_owned(std::move(bytes));
      std::string_view body = text;
      if (enc.is_utf8() && starts_with_utf8_bom(body)) body.remove_prefix(3);
      try {
        parse(body, text, result);
        result.outcome = JsonFileRead::Outcome::parsed;
      } catch (const JsonError& e) {
        result.outcome = blank(body) ? JsonFileRead::Outcome::blank : JsonFileRead::Outcome::failed;
        result.error = e.what();
      }
    }
  } catch (const std::exception& e) {
    result.outcome = JsonFileRead::Outcome::failed;
    result.error = e.what();
  }
  if (result.outcome != JsonFileRead::Outcome::parsed) {
    result.value = json::object();
    log("Unable to read/parse json file " + path.string() + ":", result.error);
  }
  return result;
}

JsonFileRead read_and_parse(const std::filesystem::path& path, std::string_view encoding) {
  return read_and_parse(path, encoding,
                        [](std::string_view body, std::string&, JsonFileRead& result) { result.value = parse_json(body); });
}

// Whether the file at `path` holds what was read as `file` now.
bool holds(const std::filesystem::path& path, const SharedJsonFiles::FileDigest& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size == file.size && file_sha256_hex(path) == file.sha256;
}

}  // namespace

JsonFileRead read_json_file(const std::filesystem::path& path, std::string_view encoding) {
  log("Reading and parsing file:", path);
  return read_and_parse(path, encoding);
}

std::shared_ptr<const void> SharedJsonFiles::load_erased(const std::filesystem::path& path, std::type_index kind,
                                                         const Make& parse, const Failed& failed) {
  log("Reading and parsing file:", path);
  Slot* slot;
  {
    std::lock_guard lock(mutex_);
    auto& held = slots_[{kind, path}];
    if (!held) held = std::make_unique<Slot>();
    slot = held.get();
  }
  // Readers of the same file wait for the one that parses it.
  std::lock_guard lock(slot->mutex);
  if (auto held = slot->value.lock(); held && holds(path, slot->file)) return held;
  std::shared_ptr<const void> value;
  FileDigest file;
  JsonFileRead read = read_and_parse(path, "utf-8", [&](std::string_view body, std::string& text, JsonFileRead&) {
    // The digest of the bytes as parsed (UTF-8 is decoded in place), so
    // that a change made meanwhile is told.
    file = FileDigest{text.size(), sha256_hex(text)};
    value = parse(body);
  });
  if (read.outcome != JsonFileRead::Outcome::parsed) {
    slot->value.reset();
    return failed(std::move(read.value));
  }
  slot->file = std::move(file);
  slot->value = value;
  return value;
}

std::shared_ptr<const json> SharedJsonFiles::load(const std::filesystem::path& path) {
  return std::static_pointer_cast<const json>(load_erased(
      path, typeid(json),
      [](std::string_view body) -> std::shared_ptr<const void> {
        // The last synchronisation holding a file's records waits for them
        // to go: hundreds of thousands of them, in parts on several threads.
        return std::shared_ptr<const json>(new json(parse_json(body)), [](const json* value) {
          release_in_parts(std::move(*const_cast<json*>(value)));
          delete value;
        });
      },
      [](json failed) -> std::shared_ptr<const void> { return std::make_shared<const json>(std::move(failed)); }));
}

json load_json_binary(const std::filesystem::path& path) { return read_json_file(path, "utf-8").value; }

json load_json_binary(const std::filesystem::path& path, std::string_view encoding) {
  return read_json_file(path, encoding).value;
}

json load_orders_in(const std::filesystem::path& path) {
  json value = load_json_binary(path);
  if (value.is_array()) return value;
  if (value.is_object() && value.empty()) return json::array();
  throw std::runtime_error("The orders-in file " + path.string() + " holds " + what_it_holds(value) +
                           " instead of a list of documents");
}

std::filesystem::path document_file_path(const json& document, const json& settings) {
  std::string type_text = name_text(member(document, "type"));
  if (type_text.empty()) throw std::runtime_error("the document has no type");
  std::string title = name_text(member(document, "title"));
  return FSPath(data_folder(settings)).join(type_folder_name(type_text), "out", safe_file_name(title) + ".json");
}

void write_json(const json& orders_out, const json& settings, QueueWriter& orders_writer,
                std::function<void()> on_written, std::function<void()> on_given_up,
                std::function<void(std::string_view)> on_writing) {
  const json* design = member_path(settings, "server.sync-format.design");
  // Exact, letter case included: "Beautify" writes the compact form.
  bool beautify = design && design->is_string() && design->get<std::string>() == "beautify";
  bool separate = truthy(value_or(settings, "server.sync-format.separate_out", false));
  if (!separate) {
    orders_writer.add(orders_out, std::move(on_written), std::move(on_given_up), std::move(on_writing));
    return;
  }
  if (!orders_out.is_array()) {
    log("Unable to write orders out: a list of documents is expected, not", compact_text(orders_out));
    if (on_given_up) on_given_up();
    return;
  }
  bool all_written = true;
  for (const json& document : orders_out) {
    std::string title = name_text(member(document, "title"));
    try {
      write_document_file(document, settings, beautify);
    } catch (const std::exception& e) {
      all_written = false;
      log("Файл " + title + ".json не может быть создан:", e.what());
    }
  }
  if (all_written && on_written) on_written();
  if (!all_written && on_given_up) on_given_up();
}


}  // namespace hs
