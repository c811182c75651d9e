#include "files/json_files.h"

#include "core/fs_path.h"
#include "core/config.h"
#include "core/log.h"
#include "files/encoding.h"
#include "files/file_names.h"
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

// read_json_file but for its first line. With `text`, a parsed file's
// decoded text is left there (the bytes as read, for UTF-8).
JsonFileRead read_and_parse(const std::filesystem::path& path, std::string_view encoding, std::string* text_out) {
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
        result.value = parse_json(body);
        result.outcome = JsonFileRead::Outcome::parsed;
        if (text_out) *text_out = std::move(text);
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

// Whether the file at `path` holds exactly `bytes` now. Read in pieces,
// so that the check costs no copy of the file.
bool holds_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size != bytes.size()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  constexpr std::size_t PIECE = std::size_t(1) << 20;
  std::vector<char> piece(std::min(PIECE, bytes.size()));
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(piece.size(), bytes.size() - at);
    if (!in.read(piece.data(), static_cast<std::streamsize>(n))) return false;
    if (std::memcmp(piece.data(), bytes.data() + at, n) != 0) return false;
    at += n;
  }
  // Grown since the size was taken: not the same file any more.
  return in.peek() == std::ifstream::traits_type::eof();
}

}  // namespace

JsonFileRead read_json_file(const std::filesystem::path& path, std::string_view encoding) {
  log("Reading and parsing file:", path);
  return read_and_parse(path, encoding, nullptr);
}

std::shared_ptr<const json> SharedJsonFiles::load(const std::filesystem::path& path) {
  log("Reading and parsing file:", path);
  Slot* slot;
  {
    std::lock_guard lock(mutex_);
    auto& held = slots_[path];
    if (!held) held = std::make_unique<Slot>();
    slot = held.get();
  }
  // Readers of the same file wait for the one that parses it.
  std::lock_guard lock(slot->mutex);
  if (auto parsed = slot->parsed.lock(); parsed && holds_bytes(path, parsed->bytes))
    return std::shared_ptr<const json>(parsed, &parsed->value);
  auto parsed = std::make_shared<Parsed>();
  JsonFileRead read = read_and_parse(path, "utf-8", &parsed->bytes);
  if (read.outcome != JsonFileRead::Outcome::parsed) {
    slot->parsed.reset();
    return std::make_shared<const json>(std::move(read.value));
  }
  parsed->value = std::move(read.value);
  slot->parsed = parsed;
  return std::shared_ptr<const json>(parsed, &parsed->value);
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
