#include "files/json_files.h"

#include "core/common.h"
#include "core/config.h"
#include "core/log.h"
#include "files/atomic_file.h"
#include "files/encoding.h"
#include "files/file_names.h"
#include "files/files_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hs {
namespace {

std::string errno_text(int err, const std::filesystem::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
}

// Whole file as bytes; false with `error` (and `missing` for ENOENT) when
// it cannot be read.
bool read_bytes(const std::filesystem::path& path, std::string& bytes, std::string& error, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    error = errno_text(errno, path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = errno_text(EISDIR, path);
    return false;
  }
  bytes.clear();
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      error = errno_text(err, path);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void write_document_file(const json& document, const json& settings, bool beautify, const std::string& title) {
  const json* type = member(document, "type");
  std::string type_text = name_text(type);
  if (type_text.empty()) throw std::runtime_error("the document has no type");
  json encoding_name = value_or(settings, "server.sync-format.encoding", std::string(FILES_ENCODING_DEFAULT));
  Encoding encoding = Encoding::named(encoding_name.is_string() ? encoding_name.get<std::string>() : log_text(encoding_name));
  std::filesystem::path path =
      FSPath(data_folder(settings)).join(type_folder_name(type_text), "out", safe_file_name(title) + ".json");
  std::string text = beautify ? pretty_text(document) : compact_text(document);
  replace_file(path, encoding.encode(text));
}

}  // namespace

JsonFileRead read_json_file(const std::filesystem::path& path, std::string_view encoding) {
  log("Reading and parsing file:", path);
  JsonFileRead result;
  std::string bytes;
  bool missing = false;
  try {
    if (!read_bytes(path, bytes, result.error, missing)) {
      result.outcome = missing ? JsonFileRead::Outcome::missing : JsonFileRead::Outcome::failed;
    } else {
      Encoding enc = Encoding::named(encoding);
      std::string text = enc.decode(bytes);
      std::string_view body = text;
      if (enc.is_utf8() && starts_with_utf8_bom(body)) body.remove_prefix(3);
      try {
        result.value = parse_json(body);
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

json load_json_binary(const std::filesystem::path& path) { return read_json_file(path, "utf-8").value; }

json load_json_binary(const std::filesystem::path& path, std::string_view encoding) {
  return read_json_file(path, encoding).value;
}

void write_json(const json& orders_out, const json& settings, QueueWriter& orders_writer) {
  const json* design = member_path(settings, "server.sync-format.design");
  // Exact, letter case included: "Beautify" writes the compact form.
  bool beautify = design && design->is_string() && design->get<std::string>() == "beautify";
  bool separate = truthy(value_or(settings, "server.sync-format.separate_out", false));
  if (!separate) {
    orders_writer.add(orders_out);
    return;
  }
  if (!orders_out.is_array()) {
    log("Unable to build json orders out must be a list, not", compact_text(orders_out));
    return;
  }
  for (const json& document : orders_out) {
    std::string title = name_text(member(document, "title"));
    try {
      write_document_file(document, settings, beautify, title);
    } catch (const std::exception& e) {
      log("Файл " + title + ".json не может быть создан:", e.what());
    }
  }
}

void write_json(const json& orders_out) { write_json(orders_out, *SETTINGS, orders_writer()); }

}  // namespace hs
