#include "fleet/api.h"

#include "core/settings.h"
#include "core/log.h"
#include "core/port.h"
#include "core/uuid.h"
#include "delivery/delivery.h"
#include "exchange/data_exchange.h"
#include "fleet/wakeup.h"

#include <algorithm>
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

std::string new_unbound_id() {
  std::string uuid = new_uuid();
  return "unbound-" + uuid.substr(uuid.rfind('-') + 1);
}

const std::map<std::string, ApiHandler, std::less<>>& API_REQUESTS_ROUTES() {
  static const std::map<std::string, ApiHandler, std::less<>> routes = {
      {"add_handheld", [](json& data, const ConnectionPtr& c) { add_equipment_handheld(data, c); }},
      {"get_handhelds", [](json& data, const ConnectionPtr& c) { get_equipment_handhelds(data, c); }},
      {"del_handheld", [](json& data, const ConnectionPtr& c) { del_equipment_handheld(data, c); }},
      {"sync_handhelds", [](json& data, const ConnectionPtr& c) { sync_handhelds(data, c); }},
  };
  return routes;
}

void route_request(const ConnectionPtr& connection, json& data) {
  if (!data.is_object()) throw std::invalid_argument("Management request is not a JSON record: " + record_preview(data));
  const json* action = member(data, "action");
  const auto& routes = API_REQUESTS_ROUTES();
  if (action && action->is_string()) {
    if (auto it = routes.find(action->get_ref<const std::string&>()); it != routes.end()) {
      it->second(data, connection);
      return;
    }
  }
  json reply = json::object();
  reply["action"] = "status";
  reply["message"] = "неизвестное событие";
  user_send_messsage(*connection, reply, true);
}

bool add_equipment_handheld(const json& data, const ConnectionPtr& user) {
  const json requested_port = value_or(data, "port", nullptr);
  const std::optional<long long> number = handheld_port_number(requested_port);
  // Refused before anything changes: the table never holds a port it could
  // not use.
  if (!number)
    throw std::invalid_argument("add_handheld: port must be a whole number, not " + message_text(requested_port));
  const json port = *number;
  const json ip = value_or(data, "ip", nullptr);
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
        connect_handheld_thread(entry);
        return true;
      }
      reply_if_client(user, status_reply(8, "Устройство " + address + " уже существует"), false);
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
  reply_if_client(user, status_reply(9, "Добавлено устройство " + id + " " + address), false);
  connect_handheld_thread(entry);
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
  reply_if_client(websocket, status_reply(7), false);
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

void sync_handhelds(const json& data, const ConnectionPtr& websocket) {
  Session requester = find_session(*websocket);
  if (!requester) throw std::logic_error("sync_handhelds: the requesting connection is not registered");
  const json requester_id = value_or(*requester, "id", nullptr);
  // Closed documents that no management client has received yet (their
  // exchange ended without one) come first.
  deliver_outbox_to(*websocket);

  const std::vector<User> selected = selected_handhelds(data);
  if (selected.empty()) {
    json reply = status_reply(5);
    user_send_messsage(*websocket, reply, false);
    return;
  }
  const json server_data = value_or(data, "server_data", nullptr);
  for (const User& handheld : selected) {
    json& session = *handheld.session;
    session["server_data"] = server_data;
    session["server_ws_id"] = requester_id;
    // Whatever exchange was under way starts over from its first step.
    start_exchange(*handheld.connection, session);
  }
}

}  // namespace hs
