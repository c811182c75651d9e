#include "server/quick_setup.h"

#include "core/settings.h"
#include "core/config.h"
#include "core/port.h"
#include "core/whole_file.h"
#include "fleet/api.h"
#include "fleet/wakeup.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <optional>
#include <ostream>

namespace hs {
namespace {

constexpr std::string_view SERVER_IP_OFFERED = "127.0.0.1";
constexpr std::string_view SERVER_PORT_OFFERED = "3000";
constexpr std::string_view INPUT_ENDED_MESSAGE =
    "Console input ended before the setup was finished; the server is not started.";

}  // namespace

bool console_can_answer() {
  struct stat input {};
  if (fstat(STDIN_FILENO, &input) != 0) return false;
  if (!S_ISCHR(input.st_mode) || isatty(STDIN_FILENO)) return true;
  struct stat null_device {};
  return stat("/dev/null", &null_device) != 0 || input.st_rdev != null_device.st_rdev;
}

bool marked_set_up(const std::filesystem::path& state_file) {
  try {
    return truthy(value_or(parse_json(read_whole_file(state_file)), "inited", false));
  } catch (const std::exception&) {
    return false;
  }
}

std::string first_start_needs_a_console(const std::string& folder) {
  return "The server was never set up (no state.json marked \"inited\") and has no console to ask for its "
         "address and port: run it once from a terminal in " +
         folder + ", or install it with packaging/install.sh --ip ADDRESS, then start it again.";
}

namespace {

std::string text_form(const json& value) {
  return value.is_string() ? value.get<std::string>() : message_text(value);
}

// One answer: the line typed after the question, without its line end.
std::string ask(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << std::flush;
  std::string line;
  if (!std::getline(in, line)) {
    out << '\n' << INPUT_ENDED_MESSAGE << std::endl;
    throw SetupInputEnded(std::string(INPUT_ENDED_MESSAGE));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A server value: the default (kept in the form it had) on an empty first
// answer, else the first valid answer, an empty one standing for the
// default from then on.
json ask_server_value(std::istream& in, std::ostream& out, const std::string& what, const json& offered,
                      bool (*valid)(const std::string&)) {
  const std::string shown = text_form(offered);
  std::string answer = ask(in, out, "Input server " + what + " (or enter for " + shown + "): ");
  if (answer.empty()) return offered;
  json value = answer;
  while (!valid(text_form(value))) {
    answer = ask(in, out, text_form(value) + " is incorrect. Input valid server " + what + " (or enter for " + shown +
                              "): ");
    value = answer.empty() ? offered : json(answer);
  }
  return value;
}

// A handheld value: "" when the first answer is empty, nothing when an
// empty answer follows an invalid one (the dialogue then ends).
std::optional<std::string> ask_handheld_value(std::istream& in, std::ostream& out, const std::string& what,
                                              bool (*valid)(const std::string&)) {
  std::string answer = ask(in, out, "Input handheld " + what + ": ");
  if (answer.empty()) return answer;
  while (!valid(answer)) {
    answer = ask(in, out, answer + " is incorrect. Input valid handheld " + what + ": ");
    if (answer.empty()) return std::nullopt;
  }
  return answer;
}

}  // namespace

bool valid_ip(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool valid_port(const std::string& text) {
  // Anything above the TCP range was stored before, and every later start
  // then failed on it.
  const std::optional<long long> number = port_number_text(text, {.text_space = false});
  return number && is_port(*number);
}

void check_dirs() {
  fs::current_path(BASE_DIR);
  for (std::string_view name : {LOG_DIR, SETTINGS_BACKUP_DIR}) {
    const fs::path dir(name);
    if (!fs::is_directory(dir)) fs::create_directory(dir);  // throws, also over a plain file
  }
}

void check_struct() {
  json& settings = *SETTINGS;
  if (!truthy(value_or(settings, "server", nullptr))) settings["server"] = json::object();
  if (!truthy(value_or(settings, "server.connection", nullptr))) {
    json connection = json::object();
    connection["ip"] = "";
    connection["port"] = "";
    settings["server"]["connection"] = std::move(connection);
  }
}

void quick_setup(std::istream& in, std::ostream& out, StoppableThreads& wakeups) {
  check_struct();
  const json stored_ip = value_or(*SETTINGS, "server.connection.ip", nullptr);
  const json stored_port = value_or(*SETTINGS, "server.connection.port", nullptr);
  const json offered_ip = truthy(stored_ip) ? stored_ip : json(SERVER_IP_OFFERED);
  const json offered_port = truthy(stored_port) ? stored_port : json(SERVER_PORT_OFFERED);

  json ip = ask_server_value(in, out, "IP", offered_ip, valid_ip);
  json port = ask_server_value(in, out, "port", offered_port, valid_port);
  json& connection = (*SETTINGS)["server"]["connection"];
  connection["ip"] = std::move(ip);
  connection["port"] = std::move(port);
  (*STATE)["inited"] = true;
  save_settings();
  save_state();

  std::string answer;
  do answer = ask(in, out, "Add handheld connection? (y/n): ");
  while (answer != "y" && answer != "n");
  if (answer == "n") return;

  const std::optional<std::string> handheld_ip = ask_handheld_value(in, out, "IP", [](const std::string& text) {
    // Outside server.handhelds.allow the add would be refused.
    return valid_ip(text) && handheld_address_allowed(handheld_ranges(*SETTINGS), text);
  });
  if (!handheld_ip) return;
  const std::optional<std::string> handheld_port = ask_handheld_value(in, out, "port", valid_port);
  if (!handheld_port || handheld_ip->empty() || handheld_port->empty()) return;

  json request = json::object();
  request["ip"] = *handheld_ip;
  request["port"] = *handheld_port;
  add_equipment_handheld(wakeups, request, nullptr);
}

}  // namespace hs
