#include "server/command_line.h"

#include "core/config.h"
#include "core/settings.h"
#include "files/file_names.h"
#include "server/config_check.h"
#include "server/ws_server.h"

#include <boost/version.hpp>
#include <gnu/libc-version.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <simdjson.h>
#include <sqlite3.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <ostream>
#include <string_view>
#include <vector>

namespace hs {
namespace {

constexpr std::string_view PROGRAM_NAME = "handheld-server";
constexpr std::string_view CHECK_CONFIG = "--check-config";

CommandLine usage_error(std::string error) {
  CommandLine command;
  command.action = CommandLine::Action::usage_error;
  command.error = std::move(error);
  return command;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The log file and the data folder the settings name, with the defaults
// where they do not say (or cannot be read).
struct NamedPlaces {
  std::string log_file{LOG_FILE_DEFAULT};
  std::filesystem::path data_folder{DATA_FOLDER_DEFAULT};
  std::string note;  // why the defaults are shown, when they are
};

NamedPlaces named_places(const std::filesystem::path& settings_file) {
  NamedPlaces places;
  SettingsRead read = read_settings_file(settings_file);
  if (read.missing) {
    places.note = "settings.json does not exist yet: the defaults are shown";
    return places;
  }
  if (!read.problem.empty()) {
    places.note = "settings.json cannot be used (" + read.problem + "): the defaults are shown";
    return places;
  }
  const json* file = member_path(read.record, "server.logging.file");
  if (file && file->is_string() && !file->get_ref<const std::string&>().empty()) places.log_file = file->get<std::string>();
  try {
    places.data_folder = data_folder(read.record);
  } catch (const std::exception& e) {
    places.note = std::string(e.what()) + ": the default data folder is shown";
  }
  return places;
}

std::string pcre2_running_version() {
  std::vector<char> text(static_cast<std::size_t>(std::max(pcre2_config(PCRE2_CONFIG_VERSION, nullptr), 1)));
  pcre2_config(PCRE2_CONFIG_VERSION, text.data());
  return text.data();
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));
  CommandLine command;
  if (args.empty()) return command;
  const std::string_view option = args[0];
  if (option == "--help" || option == "-h") {
    command.action = CommandLine::Action::help;
  } else if (option == "--version" || option == "-V") {
    command.action = CommandLine::Action::version;
  } else if (option == CHECK_CONFIG || option.starts_with(std::string(CHECK_CONFIG) + "=")) {
    command.action = CommandLine::Action::check_config;
    if (option.size() > CHECK_CONFIG.size()) {
      command.settings_file = std::filesystem::path(option.substr(CHECK_CONFIG.size() + 1));
    } else if (args.size() > 1) {
      command.settings_file = std::filesystem::path(args[1]);
      args.erase(args.begin());
    }
    if (command.settings_file && command.settings_file->empty()) return usage_error("--check-config names no file");
  } else {
    return usage_error("unknown option " + quoted(option));
  }
  if (args.size() > 1) return usage_error("unexpected argument " + quoted(args[1]) + " after " + quoted(option));
  return command;
}

std::string usage_line() {
  return "Usage: " + std::string(PROGRAM_NAME) + " [--help | --version | --check-config [SETTINGS_FILE]]";
}

std::string help_text(const std::filesystem::path& executable_dir, const std::filesystem::path& working_dir) {
  const std::filesystem::path settings = executable_dir / SETTINGS_FILE_NAME;
  const NamedPlaces places = named_places(settings);
  const std::filesystem::path data =
      places.data_folder.is_absolute() ? places.data_folder : working_dir / places.data_folder;
  std::string text = usage_line() + "\n\n";
  text += "Serves the data-collection handhelds over WebSocket. Without an option it starts the server\n"
          "(the first start asks a few questions on the console).\n\n";
  text += "Options:\n"
          "  -h, --help                     this text, and where this executable keeps its files\n"
          "  -V, --version                  the version and the libraries it was built with\n"
          "      --check-config [FILE]      check settings.json beside the executable (or FILE) without\n"
          "                                 starting: one line per finding, exit status 1 on an error\n\n";
  text += "Files:\n";
  text += "  settings     " + settings.string() + "\n";
  text += "  state        " + (executable_dir / STATE_FILE_NAME).string() + "\n";
  text += "  log          " + (working_dir / LOG_DIR / places.log_file).string() + " (the folder \"" +
          std::string(LOG_DIR) + "\" in the working directory; server.logging.file)\n";
  text += "  data folder  " + data.string() + " (server.sync-format.folder, relative to the working directory)\n";
  if (!places.note.empty()) text += "  (" + places.note + ")\n";
  return text;
}

std::string version_text(const std::string& allocator) {
  std::string text = std::string(PROGRAM_NAME) + " " + std::string(SERVER_VERSION) + "\n";
  text += "Built with:\n";
  text += "  Boost " + std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
          std::to_string(BOOST_VERSION % 100) + " (Beast " + beast_version_text() + ")\n";
  text += "  SQLite " SQLITE_VERSION " (running " + std::string(sqlite3_libversion()) + ")\n";
  text += "  simdjson " + std::to_string(simdjson::SIMDJSON_VERSION_MAJOR) + "." +
          std::to_string(simdjson::SIMDJSON_VERSION_MINOR) + "." + std::to_string(simdjson::SIMDJSON_VERSION_REVISION) +
          "\n";
  text += "  nlohmann json " + std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
          std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." + std::to_string(NLOHMANN_JSON_VERSION_PATCH) + "\n";
  text += "  PCRE2 " + std::to_string(PCRE2_MAJOR) + "." + std::to_string(PCRE2_MINOR) + " (running " +
          pcre2_running_version() + ")\n";
  text += "  OpenSSL " OPENSSL_FULL_VERSION_STR " (running " + std::string(OpenSSL_version(OPENSSL_VERSION)) + ")\n";
  text += "  glibc " + std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__) + " (running " +
          std::string(gnu_get_libc_version()) + ")\n";
  if (!allocator.empty()) text += "  " + allocator + "\n";
  return text;
}

std::optional<int> answer_command_line(const CommandLine& command, const std::string& allocator, std::ostream& out,
                                       std::ostream& err) {
  switch (command.action) {
    case CommandLine::Action::serve:
      return std::nullopt;
    case CommandLine::Action::help:
      out << help_text(executable_dir(), std::filesystem::current_path());
      return 0;
    case CommandLine::Action::version:
      out << version_text(allocator);
      return 0;
    case CommandLine::Action::check_config: {
      const bool given = command.settings_file.has_value();
      const std::filesystem::path file = given ? *command.settings_file : executable_dir() / SETTINGS_FILE_NAME;
      return print_config_check(check_config(file, given, std::filesystem::current_path()), out);
    }
    case CommandLine::Action::usage_error:
      err << PROGRAM_NAME << ": " << command.error << "\n" << usage_line() << "\n";
      return USAGE_ERROR_STATUS;
  }
  return USAGE_ERROR_STATUS;
}

}  // namespace hs
