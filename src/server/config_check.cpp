#include "server/config_check.h"

#include "core/config.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/port.h"
#include "core/settings.h"
#include "core/worker_pool.h"
#include "files/encoding.h"
#include "files/file_names.h"
#include "files/text_export.h"
#include "files/text_import.h"
#include "fleet/api.h"
#include "server/access.h"
#include "server/connection_settings.h"
#include "server/instance_check.h"
#include "server/start_settings.h"
#include "sync/sync.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace hs {
namespace {

namespace fs = std::filesystem;
using Level = ConfigFinding::Level;

struct Findings {
  std::vector<ConfigFinding> list;
  void add(Level level, std::string_view key, std::string text) {
    list.push_back({level, std::string(key), std::move(text)});
  }
};

// A record holding only the value at `key`: what a reader of several keys
// says of it is about that one key, the others taking their defaults.
json only(const json& settings, std::string_view key) {
  json out = json::object();
  const json* value = member_path(settings, key);
  if (!value) return out;
  json* at = &out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = key.find('.', start);
    json& next = (*at)[std::string(key.substr(start, dot == std::string_view::npos ? dot : dot - start))];
    if (dot == std::string_view::npos) {
      next = *value;
      return out;
    }
    at = &next;
    start = dot + 1;
  }
}

// A reader's message without the key it begins with: "server.x must be
// ..." is shown as "must be ..." after the key.
std::string about(std::string_view key, std::string message) {
  for (const std::string& prefix : {std::string(key) + ": ", std::string(key) + " ", "Setting " + std::string(key) + " "})
    if (message.starts_with(prefix)) return message.substr(prefix.size());
  return message;
}

void read_connection(const json& settings) { connection_settings(settings); }
void read_workers(const json& settings) { worker_limits(settings); }
void read_retry(const json& settings) { retry_interval(settings); }
void read_type(const json& settings) { sync_type(settings); }
void read_data_folder(const json& settings) { data_folder(settings); }
void read_paths(const json& settings) { exchange_paths(settings, FSPath(fs::path())); }
void read_access(const json& settings) { AccessPolicy::from_settings(settings); }

void read_representation(const json& settings) {
  json value = value_or(settings, "server.sync-format.packages.representation",
                        std::string(DEFAULT_PACKAGE_REPRESENTATION));
  if (!is_package_representation(value))
    throw std::runtime_error("server.sync-format.packages.representation must be \"item\" or \"package\", not " +
                             message_text(value));
}

void read_encoding(const json& settings) {
  const EncodingSetting setting = encoding_setting(settings);
  if (!setting.text) throw std::runtime_error("server.sync-format.encoding must be a text, not " + setting.name);
  if (!Encoding::find(setting.name))
    throw std::runtime_error("server.sync-format.encoding must name an encoding this system's iconv knows (iconv -l), not " +
                             message_text(json(setting.name)));
}

void read_eol(const json& settings) {
  json value = value_or(settings, "server.sync-format.EOL", std::string(TEXT_EOL_DEFAULT));
  if (!value.is_string()) throw std::runtime_error("server.sync-format.EOL must be a text, not " + message_text(value));
}

struct KeyReader {
  std::string_view key;
  void (*read)(const json&);
};

// Each key with the reader the server takes it with; an error there stops
// the start or fails every synchronisation.
constexpr KeyReader KEY_READERS[] = {
    {"server.connection.ip", read_connection},
    {"server.connection.port", read_connection},
    {"server.connection.timeout", read_connection},
    {"server.connection.max_queued_bytes", read_connection},
    {"server.connection.max_incoming_bytes", read_connection},
    {"server.workers.threads", read_workers},
    {"server.workers.exchanges", read_workers},
    {"server.workers.max_bytes", read_workers},
    {"server.sync-format.type", read_type},
    {"server.sync-format.retry_interval", read_retry},
    {"server.sync-format.folder", read_data_folder},
    {"server.sync-format.encoding", read_encoding},
    {"server.sync-format.EOL", read_eol},
    {"server.sync-format.packages.representation", read_representation},
    {"server.sync-format.paths.goods_folder", read_paths},
    {"server.sync-format.paths.goods_file", read_paths},
    {"server.sync-format.paths.users_file", read_paths},
    {"server.sync-format.paths.cells_file", read_paths},
    {"server.sync-format.paths.orders_folder", read_paths},
    {"server.sync-format.paths.orders_in_file", read_paths},
    {"server.sync-format.paths.orders_out_file", read_paths},
    {API_ALLOW_KEY, read_access},
    {API_TOKEN_KEY, read_access},
    {HANDHELDS_ALLOW_KEY, read_access},
};

void check_readers(Findings& findings, const json& settings) {
  for (const KeyReader& reader : KEY_READERS) {
    const json* value = member_path(settings, reader.key);
    if (!value) continue;
    try {
      reader.read(only(settings, reader.key));
      // The token is never shown.
      findings.add(Level::ok, reader.key, reader.key == API_TOKEN_KEY ? "set" : message_text(*value));
    } catch (const std::exception& e) {
      findings.add(Level::error, reader.key, about(reader.key, e.what()));
    }
  }
}

// The keys the server reads as true or false: any value is taken, by
// whether it is truthy.
constexpr std::string_view SWITCHES[] = {
    "server.status_page",
    "server.logging.syslog",
    "server.sync-format.separate_out",
    "server.sync-format.remove_closed_orders",
    "server.sync-format.update_goods",
    "server.sync-format.incremental",
    "server.sync-format.handle_sn_without_barcode",
    "server.sync-format.paths.doc_typed_folders",
};

void check_switches(Findings& findings, const json& settings) {
  for (std::string_view key : SWITCHES) {
    const json* value = member_path(settings, key);
    if (!value) continue;
    if (value->is_boolean()) findings.add(Level::ok, key, message_text(*value));
    else
      findings.add(Level::warning, key,
                   message_text(*value) + " is not true or false: it counts as " + (truthy(*value) ? "true" : "false"));
  }
}

// Taken by the server whatever they hold, with a default for what it
// cannot use: a warning says what it does instead.
void check_lenient(Findings& findings, const json& settings) {
  if (const json* design = member_path(settings, "server.sync-format.design")) {
    if (*design == "beautify") findings.add(Level::ok, "server.sync-format.design", "\"beautify\"");
    else
      findings.add(Level::warning, "server.sync-format.design",
                   message_text(*design) + " is not \"beautify\" (exactly): the per-document files are written on one line");
  }
  if (const json* level = member_path(settings, "server.logging.level")) {
    if (level->is_string() && log_level_number(level->get<std::string>()))
      findings.add(Level::ok, "server.logging.level", message_text(*level));
    else
      findings.add(Level::warning, "server.logging.level",
                   message_text(*level) + " is not one of CRITICAL, ERROR, WARNING, INFO, DEBUG: the server uses " +
                       std::string(LOG_LEVEL_DEFAULT));
  }
  if (const json* file = member_path(settings, "server.logging.file")) {
    if (file->is_string()) findings.add(Level::ok, "server.logging.file", message_text(*file));
    else
      findings.add(Level::warning, "server.logging.file",
                   message_text(*file) + " is not a text: the server writes " + std::string(LOG_FILE_DEFAULT));
  }
}

// The members a record of settings may hold; others are read by nobody,
// most likely a misspelt key.
struct KnownMembers {
  std::string_view record;
  std::span<const std::string_view> members;
};

constexpr std::string_view CONNECTION_MEMBERS[] = {"ip", "port", "timeout", "max_queued_bytes", "max_incoming_bytes"};
constexpr std::string_view WORKERS_MEMBERS[] = {"threads", "exchanges", "max_bytes"};
constexpr std::string_view LOGGING_MEMBERS[] = {"file", "level", "syslog"};
constexpr std::string_view SYNC_FORMAT_MEMBERS[] = {
    "folder",      "type",      "encoding",        "separate_out", "design", "remove_closed_orders", "update_goods",
    "incremental", "handle_sn_without_barcode", "EOL", "retry_interval", "paths", "packages"};
constexpr std::string_view PATHS_MEMBERS[] = {"goods_folder",  "goods_file",     "users_file",      "cells_file",
                                              "orders_folder", "orders_in_file", "orders_out_file", "doc_typed_folders"};
constexpr std::string_view PACKAGES_MEMBERS[] = {"representation"};
constexpr std::string_view API_MEMBERS[] = {"allow", "token"};
constexpr std::string_view HANDHELDS_MEMBERS[] = {"allow"};
constexpr std::string_view IMPORT_TEMPLATE_KINDS[] = {"goods", "users", "cells", "orders"};

constexpr KnownMembers KNOWN_MEMBERS[] = {
    {"server.connection", CONNECTION_MEMBERS},
    {"server.workers", WORKERS_MEMBERS},
    {"server.logging", LOGGING_MEMBERS},
    {"server.sync-format", SYNC_FORMAT_MEMBERS},
    {"server.sync-format.paths", PATHS_MEMBERS},
    {"server.sync-format.packages", PACKAGES_MEMBERS},
    {"server.api", API_MEMBERS},
    {"server.handhelds", HANDHELDS_MEMBERS},
    {"server.templates.in", IMPORT_TEMPLATE_KINDS},
    {"server.templates.out", EXPORT_TEMPLATE_NAMES},
};

void check_unknown_members(Findings& findings, const json& settings) {
  for (const KnownMembers& known : KNOWN_MEMBERS) {
    const json* record = member_path(settings, known.record);
    if (!record || !record->is_object()) continue;
    for (const auto& [name, value] : record->items())
      if (std::find(known.members.begin(), known.members.end(), name) == known.members.end())
        findings.add(Level::warning, std::string(known.record) + "." + name,
                     "not a setting the server reads (a misspelt key?)");
  }
}

void check_templates(Findings& findings, const json& settings) {
  for (std::string_view kind : IMPORT_TEMPLATE_KINDS) {
    const std::string key = "server.templates.in." + std::string(kind);
    if (!member_path(settings, key)) continue;
    try {
      findings.add(Level::ok, key, check_import_template(settings, kind) ? "compiles" : "empty: nothing is read");
    } catch (const std::exception& e) {
      findings.add(Level::error, key, about(key, e.what()));
    }
  }
  for (std::string_view name : EXPORT_TEMPLATE_NAMES) {
    const std::string key = "server.templates.out." + std::string(name);
    if (!member_path(settings, key)) continue;
    try {
      findings.add(Level::ok, key, check_export_template(settings, name) ? "usable" : "empty: nothing is written");
    } catch (const std::exception& e) {
      findings.add(Level::error, key, about(key, e.what()));
    }
  }
}

// One handheld entry as the start-up wake-up takes it.
void check_handheld(Findings& findings, const std::string& key, const json& entry,
                    const std::optional<AddressRanges>& allowed) {
  const json ip = value_or(entry, "ip", nullptr);
  const json port = value_or(entry, "port", HH_DEFAULT_PORT);
  const std::optional<long long> number = port.is_number_integer() ? port_number(port, {}) : std::nullopt;
  if (!number || !is_port(*number)) {
    findings.add(Level::error, key, "port must be a whole number from 0 to 65535, not " + message_text(port));
    return;
  }
  if (!truthy(ip)) {
    findings.add(Level::warning, key, "no ip: it is not woken at start until it connects by itself");
    return;
  }
  if (!is_handheld_address(ip)) {
    findings.add(Level::error, key, "ip must be an IP address or a host name, not " + message_text(ip));
    return;
  }
  const std::string where = ip.get<std::string>() + ":" + std::to_string(*number);
  if (allowed && !allowed->contains(ip.get<std::string>()))
    findings.add(Level::warning, key, where + " is outside " + std::string(HANDHELDS_ALLOW_KEY) + ": it is not woken at start");
  else
    findings.add(Level::ok, key, where + (truthy(value_or(entry, "blocked", false)) ? " (blocked)" : ""));
}

void check_handhelds(Findings& findings, const json& settings) {
  const json* table = member_path(settings, "equipment.handhelds");
  if (!table || !table->is_object()) return;
  std::optional<AddressRanges> allowed;
  try {
    allowed = AddressRanges::from_settings(settings, HANDHELDS_ALLOW_KEY);
  } catch (const std::exception&) {
    // Reported with the key itself.
  }
  for (const auto& [id, entry] : table->items()) check_handheld(findings, "equipment.handhelds." + id, entry, allowed);
}

// A folder the server makes when it is missing and writes into.
void check_folder(Findings& findings, std::string_view key, const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    if (!fs::is_directory(folder, ec)) findings.add(Level::error, key, folder.string() + " is not a folder");
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
      findings.add(Level::error, key, folder.string() + " cannot be written: " + std::strerror(errno));
    else findings.add(Level::ok, key, folder.string() + " exists and can be written");
    return;
  }
  fs::path above = folder.parent_path();
  while (!above.empty() && !fs::exists(above, ec) && above != above.parent_path()) above = above.parent_path();
  if (above.empty()) above = ".";
  if (!fs::is_directory(above, ec))
    findings.add(Level::error, key, folder.string() + " cannot be made: " + above.string() + " is not a folder");
  else if (::access(above.c_str(), W_OK | X_OK) != 0)
    findings.add(Level::error, key,
                 folder.string() + " cannot be made: " + above.string() + " cannot be written: " + std::strerror(errno));
  else findings.add(Level::ok, key, folder.string() + " does not exist yet: the server makes it");
}

// The data folder, the log folder and the folders of the exchange files,
// each once, under the key that names it.
void check_folders(Findings& findings, const json& settings, const fs::path& working_dir) {
  auto in_working_dir = [&](const fs::path& p) { return p.is_absolute() ? p : working_dir / p; };
  std::vector<fs::path> seen;
  auto check_once = [&](std::string_view key, const fs::path& folder) {
    const fs::path at = in_working_dir(folder).lexically_normal();
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) return;
    seen.push_back(at);
    check_folder(findings, key, at);
  };
  json file = value_or(settings, "server.logging.file", std::string(LOG_FILE_DEFAULT));
  if (!file.is_string() || file.get<std::string>().empty()) file = std::string(LOG_FILE_DEFAULT);
  check_once("server.logging.file", (fs::path(LOG_DIR) / file.get<std::string>()).parent_path());
  fs::path data;
  try {
    data = data_folder(settings);
  } catch (const std::exception&) {
    return;  // reported with the key
  }
  const FSPath root(data);
  check_once("server.sync-format.folder", root.root());
  check_once("server.sync-format.folder", root.path_of({SETTINGS_BACKUP_DIR}));
  try {
    const ExchangePaths paths = exchange_paths(settings, root);
    check_once("server.sync-format.paths.goods_folder", paths.goods_root);
    check_once("server.sync-format.paths.goods_file", paths.goods.parent_path());
    check_once("server.sync-format.paths.users_file", paths.users.parent_path());
    check_once("server.sync-format.paths.cells_file", paths.cells.parent_path());
    check_once("server.sync-format.paths.orders_in_file", paths.orders_in.parent_path());
    check_once("server.sync-format.paths.orders_out_file", paths.orders_out.parent_path());
  } catch (const std::exception&) {
    // Reported with the key.
  }
}

// Another program on the port is worth a word, not an error: it may be
// this server running.
void check_port(Findings& findings, const json& settings) {
  ConnectionSettings connection;
  try {
    connection = connection_settings(settings);
  } catch (const std::exception&) {
    return;  // reported with the key
  }
  const std::string where = (connection.address.empty() ? "every interface" : connection.address) + ", port " +
                            std::to_string(connection.port);
  if (connection.port == 0) {
    findings.add(Level::ok, "server.connection.port", "0: any free port");
    return;
  }
  const std::string problem = listen_problem(connection.address, connection.port);
  if (problem.empty()) findings.add(Level::ok, "server.connection.port", where + " is free now");
  else
    findings.add(Level::warning, "server.connection.port",
                 where + " cannot be listened at now: " + problem + " (is another instance running?)");
}

}  // namespace

std::vector<ConfigFinding> check_config(const fs::path& file, bool given, const fs::path& working_dir) {
  Findings findings;
  const SettingsRead read = read_settings_file(file);
  if (read.missing && given) {
    findings.add(Level::error, "settings", file.string() + " does not exist");
    return findings.list;
  }
  if (read.missing)
    findings.add(Level::warning, "settings",
                 file.string() + " does not exist: the server starts on the defaults and its first start asks for the address");
  else if (!read.problem.empty()) {
    findings.add(Level::error, "settings", file.string() + " cannot be used: " + read.problem);
    return findings.list;
  } else findings.add(Level::ok, "settings", file.string() + " is valid JSON");
  const json& settings = read.record;
  check_readers(findings, settings);
  check_switches(findings, settings);
  check_lenient(findings, settings);
  check_unknown_members(findings, settings);
  check_templates(findings, settings);
  check_handhelds(findings, settings);
  check_folders(findings, settings, working_dir);
  check_port(findings, settings);
  return findings.list;
}

int print_config_check(const std::vector<ConfigFinding>& findings, std::ostream& out) {
  bool error = false;
  for (const ConfigFinding& finding : findings) {
    const char* level = finding.level == Level::ok ? "ok" : finding.level == Level::warning ? "warning" : "error";
    error = error || finding.level == Level::error;
    out << level << " " << printable(finding.key) << ": " << printable(finding.text) << "\n";
  }
  out.flush();
  return error ? 1 : 0;
}

}  // namespace hs
