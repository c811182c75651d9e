#include "fleet/api.h"

#include "core/config.h"
#include "core/settings.h"
#include "core/log.h"
#include "core/port.h"
#include "core/uuid.h"
#include "exchange/data_exchange.h"
#include "fleet/wakeup.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace hs {
namespace {

std::string text_form(const json& value) {
  return value.is_string() ? value.get<std::string>() : message_text(value);
}

json status_reply(int message_id) {
  json reply = json::object();
  reply["action"] = "status";
  reply["message_id"] = message_id;
  return reply;
}

json status_reply(int message_id, std::string message) {
  json reply = json::object();
  reply["action"] = "status";
  reply["message"] = std::move(message);
  reply["message_id"] = message_id;
  return reply;
}

void reply_if_client(const ConnectionPtr& user, json reply, bool keep_conn) {
  if (user) user_send_messsage(*user, reply, keep_conn);
}

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// A host name as the wake-up's resolver takes it: dot-separated labels of
// letters, digits and inner hyphens, at most 63 characters each and 253 in
// all, one final dot allowed. A last label of digits alone means the name
// was meant as an IPv4 address, which must then be one.
bool is_host_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view label;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t dot = std::min(name.find('.', start), name.size());
    label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = dot + 1;
  }
  return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<User> selected_handhelds(const json& data) {
  const json* accepted = member(data, "accepted_handhelds");
  const bool filtered = accepted && truthy(*accepted);
  if (filtered && !accepted->is_array())
    throw std::invalid_argument("sync_handhelds: accepted_handhelds must be a list of device ids, not " +
                                message_text(*accepted));
  std::vector<User> selected;
  for (const User& user : USERS) {
    if (value_or(*user.session, "path", nullptr) != "tsd") continue;
    if (filtered && std::find(accepted->begin(), accepted->end(), value_or(*user.session, "deviceId", nullptr)) ==
                        accepted->end())
      continue;
    selected.push_back(user);
  }
  return selected;
}

}  // namespace

std::optional<long long> handheld_port_number(const json& port) {
  return port_number(port, {.fraction = PortForms::Fraction::cut, .texts = true, .text_sign = true});
}

bool is_handheld_address(const json& ip) {
  if (!ip.is_string()) return false;
  const std::string& text = ip.get_ref<const std::string&>();
  return is_ip_literal(text) || is_host_name(text);
}

std::string new_unbound_id() {
  std::string uuid = new_uuid();
  return "unbound-" + uuid.substr(uuid.rfind('-') + 1);
}

const std::map<std::string, ApiHandler, std::less<>>& API_REQUESTS_ROUTES() {
  static const std::map<std::string, ApiHandler, std::less<>> routes = {
      {"add_handheld",
       [](SharedState& shared, json& data, const ConnectionPtr& c) { add_equipment_handheld(shared.wakeups, data, c); }},
      {"get_handhelds", [](SharedState&, json& data, const ConnectionPtr& c) { get_equipment_handhelds(data, c); }},
      {"del_handheld", [](SharedState&, json& data, const ConnectionPtr& c) { del_equipment_handheld(data, c); }},
      {"sync_handhelds", [](SharedState& shared, json& data, const ConnectionPtr& c) { sync_handhelds(shared, data, c); }},
  };
  return routes;
}

void route_request(SharedState& shared, const ConnectionPtr& connection, json& data) {
  if (!data.is_object()) throw std::invalid_argument("Management request is not a JSON record: " + record_preview(data));
  const json* action = member(data, "action");
  const auto& routes = API_REQUESTS_ROUTES();
  if (action && action->is_string()) {
    if (auto it = routes.find(action->get_ref<const std::string&>()); it != routes.end()) {
      it->second(shared, data, connection);
      return;
    }
  }
  json reply = json::object();
  reply["action"] = "status";
  reply["message"] = "неизвестное событие";
  user_send_messsage(*connection, reply, true);
}

bool add_equipment_handheld(StoppableThreads& wakeups, const json& data, const ConnectionPtr& user) {
  // Refused before anything changes: the table never holds an address the
  // wake-up could not use, nor one that settings.json could not hold.
  const json requested_port = value_or(data, "port", nullptr);
  const std::optional<long long> number = handheld_port_number(requested_port);
  if (!number || !is_port(*number))
    throw std::invalid_argument("add_handheld: port must be a whole number from 0 to 65535, not " +
                                record_preview(requested_port));
  const json port = *number;
  const json ip = value_or(data, "ip", nullptr);
  if (!is_handheld_address(ip))
    throw std::invalid_argument("add_handheld: ip must be an IPv4 or IPv6 address or a host name, not " +
                                record_preview(ip));
  // The server must not be made to open connections to other hosts.
  if (const std::optional<AddressRanges> ranges = handheld_ranges(*SETTINGS)) {
    const std::string& text = ip.get_ref<const std::string&>();
    if (!is_ip_address(text))
      throw std::invalid_argument("add_handheld: ip must be an IP address while " + std::string(HANDHELDS_ALLOW_KEY) +
                                  " is set (a host name cannot be checked against it), not " + record_preview(ip));
    if (!handheld_address_allowed(ranges, text))
      throw std::invalid_argument("add_handheld: " + text + " is outside " + std::string(HANDHELDS_ALLOW_KEY));
  }
  const std::string address = text_form(ip) + ":" + text_form(port);

  if (json* table = handhelds()) {
    for (auto& [key, entry] : table->items()) {
      const json entry_ip = value_or(entry, "ip", nullptr);
      const json entry_port = value_or(entry, "port", nullptr);
      log(entry_ip, entry_port);
      // A port kept as a text never matches: only numbers compare.
      if (entry_ip != ip || !entry_port.is_number() || entry_port != port) continue;
      log("Устройство с адресом " + address + " уже существует: " + key);
      if (truthy(value_or(entry, "blocked", false))) {
        log("Разблокируем устройство " + key);
        entry["blocked"] = false;
        save_settings();
        wake_handheld(wakeups, entry);
        return true;
      }
      reply_if_client(user, status_reply(status_id::ALREADY_KNOWN, "Устройство " + address + " уже существует"), false);
      return false;
    }
  }

  const std::string id = new_unbound_id();
  json entry = json::object();
  entry["ip"] = ip;
  entry["port"] = port;
  json& table = handhelds_for_update();
  table[id] = entry;
  log("Новое устройство " + address + " добавлено. Fake ID: " + id);
  save_settings();
  reply_if_client(user, status_reply(status_id::ADDED, "Добавлено устройство " + id + " " + address), false);
  wake_handheld(wakeups, entry);
  return true;
}

bool del_equipment_handheld(const json& data, const ConnectionPtr& websocket) {
  const json* id = member(data, "id");
  json* table = handhelds();
  if (!id || !id->is_string() || !table) return false;
  const std::string key = id->get<std::string>();
  auto it = table->find(key);
  if (it == table->end()) return false;

  json blocked = json::object();
  blocked["deviceId"] = key;
  if (const json* ip = member(*it, "ip")) blocked["ip"] = *ip;
  if (const json* port = member(*it, "port")) blocked["port"] = *port;
  blocked["blocked"] = true;
  // Removed and put back, so the blocked entry comes last in the table.
  table->erase(it);
  (*table)[key] = std::move(blocked);
  save_settings();
  reply_if_client(websocket, status_reply(status_id::BLOCKED), false);
  return true;
}

void get_equipment_handhelds(const json& data, const ConnectionPtr& websocket) {
  std::vector<json> identified;
  for (const User& user : USERS)
    if (const json* handheld = member(*user.session, "handheld"))
      if (const json* device_id = member(*handheld, "deviceId")) identified.push_back(*device_id);

  json items = json::array();
  if (const json* table = handhelds()) {
    for (const auto& [key, entry] : table->items()) {
      json item = json::object();
      item["device_id"] = key;
      item["ip"] = value_or(entry, "ip", nullptr);
      const std::optional<long long> port = handheld_port_number(value_or(entry, "port", nullptr));
      item["port"] = port ? json(*port) : json(nullptr);
      item["blocked"] = value_or(entry, "blocked", nullptr);
      item["recently_seen"] = std::find(identified.begin(), identified.end(), json(key)) != identified.end();
      item["title"] = value_or(entry, "title", nullptr);
      items.push_back(std::move(item));
    }
  }
  if (items.empty()) {
    json reply = json::object();
    reply["error"] = "server returned nothing";
    user_send_messsage(*websocket, reply, false);
    return;
  }
  json reply = json::object();
  reply["action"] = "upload";
  reply["handhelds"] = std::move(items);
  user_send_messsage(*websocket, reply, false);
}

std::vector<ConnectionPtr> sync_request_targets(const json& data) {
  const json* action = member(data, "action");
  if (!action || *action != "sync_handhelds") return {};
  const json* accepted = member(data, "accepted_handhelds");
  // The request itself refuses a selection that is not a list.
  if (accepted && truthy(*accepted) && !accepted->is_array()) return {};
  std::vector<ConnectionPtr> targets;
  for (const User& user : selected_handhelds(data)) targets.push_back(user.connection);
  return targets;
}

void sync_handhelds(SharedState& shared, const json& data, const ConnectionPtr& websocket) {
  Session requester = find_session(*websocket);
  if (!requester) throw std::logic_error("sync_handhelds: the requesting connection is not registered");
  const json requester_id = value_or(*requester, "id", nullptr);
  // Closed documents that no management client has received yet (their
  // exchange ended without one) come first.
  shared.delivery.deliver_outbox_to(websocket);

  const std::vector<User> selected = selected_handhelds(data);
  if (selected.empty()) {
    json reply = status_reply(status_id::NOTHING_TO_SYNC);
    user_send_messsage(*websocket, reply, false);
    return;
  }
  const json server_data = value_or(data, "server_data", nullptr);
  // Every command carries it inside the session record, two levels down:
  // refused here, before any session changes, rather than at the first send.
  if (nesting_depth(server_data) > JSON_MAX_DEPTH - 2)
    throw std::invalid_argument("sync_handhelds: server_data nests deeper than " + std::to_string(JSON_MAX_DEPTH - 2) +
                                " lists and records, more than a command to a handheld can carry");
  for (const User& handheld : selected) {
    json& session = *handheld.session;
    session["server_data"] = server_data;
    session["server_ws_id"] = requester_id;
    // Whatever exchange was under way starts over from its first step.
    start_exchange(shared, *handheld.connection, session);
  }
}

}  // namespace hs
