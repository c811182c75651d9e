#include "core/settings.h"

#include "core/config.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace hs {

SharedRecord SETTINGS;
SharedRecord STATE;

fs::path BASE_DIR;
fs::path SETTINGS_FILE_PATH;
fs::path STATE_FILE_PATH;
fs::path GOODS_PATH, GOODS_ROOT_PATH, USERS_PATH, CELLS_PATH, ORDERS_IN_PATH, ORDERS_OUT_PATH;

namespace {

// settings.json existed at the last load but could not be read.
bool g_settings_unreadable = false;

void console(const std::string& text) {
  // Paths and errors may carry names from handhelds (a document type makes
  // a folder).
  console_line(printable(text));
}

std::string path_setting(const json& paths, std::string_view key, std::string_view fallback) {
  const json* value = member(paths, key);
  if (!value) return std::string(fallback);
  if (!value->is_string())
    throw std::runtime_error("Setting server.sync-format.paths." + std::string(key) + " must be a text, not " +
                             message_text(*value));
  return value->get<std::string>();
}

fs::path against_base(const fs::path& p) { return p.is_absolute() ? p : BASE_DIR / p; }

void compute_derived_paths() {
  FSPath fsp;
  const ExchangePaths paths = exchange_paths(*SETTINGS, fsp);
  for (const fs::path* p : {&paths.goods, &paths.goods_root, &paths.users, &paths.cells, &paths.orders_in,
                            &paths.orders_out})
    FSPath::ensure_dirs(*p);
  GOODS_PATH = against_base(paths.goods);
  GOODS_ROOT_PATH = against_base(paths.goods_root);
  USERS_PATH = against_base(paths.users);
  CELLS_PATH = against_base(paths.cells);
  ORDERS_IN_PATH = against_base(paths.orders_in);
  ORDERS_OUT_PATH = against_base(paths.orders_out);
}

// Line and column of a byte offset, both counted from 1.
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where a text that is not JSON goes wrong. The fast parser does not say,
// so the text is walked again by one that does; it builds nothing and keeps
// its own stack, so no depth can hurt it.
std::string parse_error_text(std::string_view text, const std::string& error) {
  struct Finder : nlohmann::json_sax<nlohmann::json> {
    std::optional<std::size_t> at;
    std::string what;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
      at = position;
      what = e.what();
      return false;
    }
  } finder;
  nlohmann::json::sax_parse(text.begin(), text.end(), &finder);
  if (!finder.at) return "not valid JSON: " + error;
  // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax
  // error ...": the library's own prefix says nothing to a user.
  std::string detail = finder.what;
  std::size_t colon = detail.find(": ", detail.find("column"));
  if (colon != std::string::npos) detail = detail.substr(colon + 2);
  return "not valid JSON at " + position_text(text, *finder.at > 0 ? *finder.at - 1 : 0) + ": " + detail;
}

// The records the server reads inside settings.json; any of them present
// with another kind of value would be read as absent, silently dropping the
// configured address or the handheld table.
constexpr std::string_view SETTINGS_RECORDS[] = {
    "server",    "server.connection", "server.workers", "server.logging", "server.api", "server.handhelds",
    "server.sync-format", "server.sync-format.paths",
    "server.sync-format.packages", "server.templates", "server.templates.in", "server.templates.out",
    "equipment", "equipment.handhelds"};

std::string settings_shape_problem(const json& settings) {
  for (std::string_view path : SETTINGS_RECORDS) {
    const json* value = member_path(settings, path);
    if (value && !value->is_null() && !value->is_object())
      return std::string(path) + " must be a record, not " + std::string(value->type_name());
  }
  if (const json* table = member_path(settings, "equipment.handhelds"); table && table->is_object()) {
    for (const auto& [id, entry] : table->items())
      if (!entry.is_object())
        return "the handheld entry " + message_text(json(id)) + " in equipment.handhelds must be a record, not " +
               std::string(entry.type_name());
  }
  return {};
}

}  // namespace

SettingsRead read_settings_file(const fs::path& path) {
  SettingsRead out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    out.missing = true;
    return out;
  }
  try {
    if (fs::is_directory(path, ec)) throw std::runtime_error("it is a directory, not a file");
    std::string text = read_whole_file(path);
    if (text.starts_with("\xEF\xBB\xBF")) throw std::runtime_error("starts with a byte-order mark: save it as UTF-8 without BOM");
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw std::runtime_error("it is empty");
    json record;
    try {
      record = parse_json(text);
    } catch (const JsonError& e) {
      throw std::runtime_error(parse_error_text(text, e.what()));
    }
    if (!record.is_object()) throw std::runtime_error("the top level must be a record, not " + std::string(record.type_name()));
    if (std::string shape = settings_shape_problem(record); !shape.empty()) throw std::runtime_error(shape);
    out.record = std::move(record);
  } catch (const std::exception& e) {
    out.problem = e.what();
  }
  return out;
}

namespace {

// `at_start`: a settings.json that exists but cannot be used stops the
// start before anything is written. Later reloads keep running on an empty
// record and refuse to save over the file until it reads again.
void load_records(bool at_start) {
  STATE.replace(load_file(STATE_FILE_PATH));
  SettingsRead settings = read_settings_file(SETTINGS_FILE_PATH);
  if (settings.missing) {
    load_file(SETTINGS_FILE_PATH);  // the first start's console line
  } else if (!settings.problem.empty()) {
    if (at_start) throw SettingsUnusable(SETTINGS_FILE_PATH, settings.problem);
    console("Unable to load file " + SETTINGS_FILE_PATH.string() + ": " + settings.problem);
  }
  g_settings_unreadable = !settings.missing && !settings.problem.empty();
  SETTINGS.replace(std::move(settings.record));
  compute_derived_paths();
}

}  // namespace

ExchangePaths exchange_paths(const json& settings, const FSPath& data_folder) {
  json paths = value_or(settings, "server.sync-format.paths", json::object());
  std::string goods_folder = path_setting(paths, "goods_folder", "");
  std::string orders_folder = path_setting(paths, "orders_folder", "");
  ExchangePaths out;
  out.goods = data_folder.path_of({goods_folder, path_setting(paths, "goods_file", GOODS_DEF_FILE)});
  out.goods_root = data_folder.path_of({goods_folder});
  out.users = data_folder.path_of({path_setting(paths, "users_file", USERS_DEF_FILE)});
  out.cells = data_folder.path_of({path_setting(paths, "cells_file", CELLS_DEF_FILE)});
  out.orders_in = data_folder.path_of({orders_folder, path_setting(paths, "orders_in_file", ORDERS_IN_DEF_FILE)});
  out.orders_out = data_folder.path_of({orders_folder, path_setting(paths, "orders_out_file", ORDERS_OUT_DEF_FILE)});
  return out;
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

void set_base_dir(const fs::path& dir) {
  BASE_DIR = dir;
  SETTINGS_FILE_PATH = dir / SETTINGS_FILE_NAME;
  STATE_FILE_PATH = dir / STATE_FILE_NAME;
}

json* handhelds() {
  json* equipment = const_cast<json*>(member(*SETTINGS, "equipment"));
  if (!equipment) return nullptr;
  json* table = const_cast<json*>(member(*equipment, "handhelds"));
  return table && table->is_object() ? table : nullptr;
}

json& handhelds_for_update() {
  json& settings = *SETTINGS;
  if (!settings["equipment"].is_object()) settings["equipment"] = json::object();
  json& table = settings["equipment"]["handhelds"];
  if (!table.is_object()) table = json::object();
  return table;
}

json load_file(const fs::path& path, bool& ok) {
  ok = false;
  try {
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw std::runtime_error(errno_text(EISDIR, path));
    std::string text = read_whole_file(path);
    json record;
    try {
      record = parse_json(text);
    } catch (const JsonError& e) {
      throw std::runtime_error(std::string(e.what()) + ": '" + path.string() + "'");
    }
    if (!record.is_object()) throw std::runtime_error("not a JSON object: '" + path.string() + "'");
    ok = true;
    return record;
  } catch (const std::exception& e) {
    console(std::string("Unable to load file ") + e.what());
    return json::object();
  }
}

json load_file(const fs::path& path) {
  bool ok;
  return load_file(path, ok);
}

void save_file(const json& record, const fs::path& path) {
  if (g_settings_unreadable && path == SETTINGS_FILE_PATH) {
    log("Unable to save file", path.string() + ":",
        "it could not be read at the last load; fix or remove it, the settings are kept in memory until then");
    return;
  }
  std::string text;
  try {
    text = settings_text(record);
  } catch (const std::exception& e) {
    log("Unable to serialize data into file " + path.string() + ":", e.what());
    return;
  }
  try {
    replace_file(path, text);
  } catch (const FileError& e) {
    log("Unable to save file " + path.string() + ":", std::string(e.what()));
    return;
  }
  log("Saved file", path.string());
}

void save_settings() { save_file(*SETTINGS, SETTINGS_FILE_PATH); }
void save_state() { save_file(*STATE, STATE_FILE_PATH); }

SettingsUnusable::SettingsUnusable(const fs::path& path, const std::string& problem)
    : std::runtime_error("the settings file " + path.string() + " cannot be used: " + problem +
                         ". Nothing was changed; correct the file and start again."),
      problem_(problem) {}

void startup_load() {
  load_records(true);
  FSPath().join(SETTINGS_BACKUP_DIR);
}

void update_settings() { load_records(false); }

}  // namespace hs
