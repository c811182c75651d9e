#include "exchange/identification.h"

#include "core/base64.h"
#include "core/settings.h"
#include "core/fs_path.h"
#include "core/whole_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/uuid.h"
#include "exchange/commands.h"

#include <fstream>

namespace hs {
namespace {

struct SubMachine {
  const char* kind;       // "settings" or "config"
  const char* step;       // the member of `current` holding its sub-step
  std::string_view file;  // the device file
  const char* create;     // the three sub-step values
  const char* write;
  const char* close;
};

const SubMachine SETTINGS_MACHINE{"settings",
                                  sub_step::SETTINGS.data(),
                                  HH_SETTINGS_FILE,
                                  sub_step::SETTINGS_CREATE.data(),
                                  sub_step::SETTINGS_WRITE.data(),
                                  sub_step::SETTINGS_CLOSE.data()};
const SubMachine CONFIG_MACHINE{"config",
                                sub_step::CONFIG.data(),
                                HH_CONFIG_FILE,
                                sub_step::CONFIG_CREATE.data(),
                                sub_step::CONFIG_WRITE.data(),
                                sub_step::CONFIG_CLOSE.data()};
const char* const TEMPLATES_STEP = sub_step::TEMPLATES.data();
const char* const TEMPLATE_CREATE = sub_step::TEMPLATE_CREATE.data();
const char* const TEMPLATE_WRITE = sub_step::TEMPLATE_WRITE.data();
const char* const TEMPLATE_CLOSE = sub_step::TEMPLATE_CLOSE.data();

bool has(const json& record, const char* key) { return member(record, key) != nullptr; }

std::string text_of(const json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// The stored record as the device receives it: the message form, pure ASCII.
std::string stored_text(const json& entry, const char* kind) {
  const json* value = member(entry, kind);
  return message_text(value ? *value : json(nullptr));
}

double number_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

bool numeric(const json& v) { return v.is_number() || v.is_boolean(); }

// Runs the settings or config sub-machine; true when it sent a command.
bool run_sub_machine(const SubMachine& m, Connection& connection, const json& reply, json& session, json& entry) {
  json& current = session["current"];
  const json* step = member(current, m.step);
  const std::string kind = m.kind;
  if (!step) {
    if (conf_equal(member(reply, m.kind), member(entry, m.kind))) return false;
    const json* stored = member(entry, m.kind);
    if (stored && truthy(*stored)) {
      log(kind + " отличаются, запускаем обновление, создаем файл");
      current[m.step] = m.create;
      send_command(connection, session, command::CREATE_FILE,
                   create_file_members(m.file, static_cast<long long>(stored_text(entry, m.kind).size())));
      return true;
    }
    log(kind + " на сервере пусты, записываем с устройства");
    entry[m.kind] = get_remote_conf(reply, m.kind);
    save_settings();
    return false;
  }
  std::string value = text_of(step);
  if (value == m.create) {
    log(kind + " отличаются, записываем файл");
    current[m.step] = m.write;
    send_command(connection, session, command::WRITE_FILE,
                 write_file_members(0, base64_encode(stored_text(entry, m.kind))));
    return true;
  }
  if (value == m.write) {
    log(kind + " отличаются, закрываем файл");
    current[m.step] = m.close;
    send_command(connection, session, command::CLOSE_FILE);
    return true;
  }
  if (value == m.close) {
    current.erase(m.step);
    return false;
  }
  // An unknown sub-step value: the device holds nothing we started, so the
  // sub-machine starts over at the next pass.
  current.erase(m.step);
  return false;
}

void send_template_create(Connection& connection, json& session, const char* text) {
  json& current = session["current"];
  // Copied: records of an ordered object move when members are added.
  const json first = current["templates"].front();
  log(std::string(text), compact_text(first), compact_text(current["templates"]));
  current[TEMPLATES_STEP] = TEMPLATE_CREATE;
  fs::path path = first["path"].get<std::string>();
  auto size = fs::file_size(path);  // throws when the template has gone
  send_command(connection, session, command::CREATE_FILE,
               create_file_members(std::string(HH_TEMPLATES_DIR) + "/" + first["name"].get<std::string>(),
                                   static_cast<long long>(size)));
}

// The template sub-machine: true = done, false = a command was sent.
bool run_templates(Connection& connection, json& session) {
  json& current = session["current"];
  std::string step = text_of(member(current, TEMPLATES_STEP));
  if (step == TEMPLATE_CREATE) {
    log("Есть шаблоны для записи, записываем файл");
    current[TEMPLATES_STEP] = TEMPLATE_WRITE;
    json first = current["templates"].front();
    current["templates"].erase(0);
    std::string content = read_whole_file(first["path"].get<std::string>());
    send_command(connection, session, command::WRITE_FILE, write_file_members(0, base64_encode(content)));
    return false;
  }
  if (step == TEMPLATE_WRITE) {
    log("Есть шаблоны для записи, закрываем файл");
    current[TEMPLATES_STEP] = TEMPLATE_CLOSE;
    send_command(connection, session, command::CLOSE_FILE);
    return false;
  }
  if (step == TEMPLATE_CLOSE) {
    if (member(current, "templates") && !current["templates"].empty()) {
      send_template_create(connection, session, "Есть еще шаблоны для записи, стартуем запись, создаем файл");
      return false;
    }
    current.erase(TEMPLATES_STEP);
    current.erase("templates");
    return true;
  }
  fs::path folder = FSPath().join(HH_TEMPLATES_DIR);
  json templates = json::array();
  for (const auto& item : fs::directory_iterator(folder)) {
    std::string name = item.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code ec;
    if (!fs::is_regular_file(item.path(), ec)) continue;  // follows links
    templates.push_back({{"name", name}, {"path", item.path().string()}});
  }
  if (templates.empty()) return true;
  current["templates"] = templates;
  send_template_create(connection, session, "Есть шаблоны для записи, стартуем запись, создаем файл");
  return false;
}

// The key a device registers under: its reported id when it reports one
// (an empty text included; a non-text id by its text form), else a fresh
// "undefined-" id.
std::string registration_id(const json& reply) {
  const json* id = member(reply, "deviceId");
  if (!id || id->is_null()) return std::string(UNDEFINED_ID_PREFIX) + uuid_tail();
  return id->is_string() ? id->get<std::string>() : message_text(*id);
}

// The device's entry in the handheld table: by its reported id, else by
// the id this connection last had; nullptr when it has none.
json* known_handheld(json* table, const json& reply, const json& session) {
  const json* reported = member(reply, "deviceId");
  std::optional<std::string> key;
  if (reported && truthy(*reported)) {
    key = reported->is_string() ? reported->get<std::string>() : message_text(*reported);
  } else if (const json* known = member_path(session, "handheld.deviceId"); known && known->is_string()) {
    key = known->get<std::string>();
  }
  if (!table || !key) return nullptr;
  auto it = table->find(*key);
  if (it != table->end() && it->is_object() && !it->empty()) return &*it;
  return nullptr;
}

// The one command a blocked device gets.
void stop_blocked(Connection& connection, json& session, const json& entry) {
  json& current = session["current"];
  current["step"] = step::STOP_EXCHANGE;
  current["blocked"] = true;
  send_command(connection, session, command::STOP_EXCHANGE, stop_exchange_members(std::nullopt));
  log("Handheld " + text_of(member(entry, "deviceId")) + " is blocked! Stop exchange.");
}

// A known device's settings first, then its configuration, each while
// neither the other nor the templates are under way. The session keeps the
// entry as this pass left it.
void push_conf(Connection& connection, const json& reply, json& session, json& entry) {
  // Looked up each time: members of an ordered object move when the session
  // gains one.
  auto current = [&]() -> json& { return session["current"]; };
  bool sent = false;
  if (!has(current(), CONFIG_MACHINE.step) && !has(current(), TEMPLATES_STEP))
    sent = run_sub_machine(SETTINGS_MACHINE, connection, reply, session, entry);
  if (!sent && !has(current(), SETTINGS_MACHINE.step) && !has(current(), TEMPLATES_STEP))
    sent = run_sub_machine(CONFIG_MACHINE, connection, reply, session, entry);
  session["handheld"] = entry;
}

// Entries of the same address without an id: the new entry `fresh` takes
// their port, and they go.
void replace_unnamed(json& all, const std::string& peer, json& fresh) {
  std::vector<std::string> replaced;
  for (auto it = all.begin(); it != all.end(); ++it) {
    const json& old = it.value();
    if (text_of(member(old, "ip")) != peer || !old.is_object()) continue;
    const json* old_id = member(old, "deviceId");
    if (old_id && truthy(*old_id)) continue;
    const json port = value_or(old, "port", nullptr);
    log("Найдено устройство с IP " + peer + ":" + log_text(port) + " без ID");
    log("запоминаем порт, а запись удаляем");
    fresh["port"] = port;
    replaced.push_back(it.key());
  }
  for (const auto& k : replaced) all.erase(k);
}

// An unknown device is registered under its reported id, unless an entry
// of that id is blocked.
void register_handheld(const json& reply, json& session, const json* table, const std::string& peer) {
  std::string id = registration_id(reply);
  if (table) {
    auto it = table->find(id);
    if (it != table->end() && truthy(value_or(*it, "blocked", false))) {
      session.erase("handheld");
      return;
    }
  }
  json fresh = json::object();
  fresh["ip"] = peer;
  fresh["port"] = HH_DEFAULT_PORT;
  fresh["deviceId"] = id;
  fresh["settings"] = get_remote_conf(reply, "settings");
  fresh["config"] = get_remote_conf(reply, "config");
  json& all = handhelds_for_update();
  replace_unnamed(all, peer, fresh);
  all[id] = fresh;
  log("Добавлена конфигурация ID " + id);
  save_settings();
  session["handheld"] = fresh;
}

}  // namespace

std::string uuid_tail() {
  std::string id = new_uuid();
  return id.substr(id.rfind('-') + 1);
}

json get_remote_conf(const json& reply, std::string_view kind) {
  const json* value = member(reply, kind);
  return value ? *value : json::object();
}

bool conf_equal(const json* a, const json* b) {
  static const json null_value = nullptr;
  const json& x = a ? *a : null_value;
  const json& y = b ? *b : null_value;
  if (numeric(x) && numeric(y)) return number_value(x) == number_value(y);
  if (x.type() != y.type()) return false;
  if (x.is_object()) {
    for (auto it = x.begin(); it != x.end(); ++it)
      if (!conf_equal(&it.value(), member(y, it.key()))) return false;
    for (auto it = y.begin(); it != y.end(); ++it)
      if (!member(x, it.key()) && !it.value().is_null()) return false;
    return true;
  }
  if (x.is_array()) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!conf_equal(&x[i], &y[i])) return false;
    return true;
  }
  return x == y;
}

std::optional<bool> update_handhelds(Connection& connection, const json& reply, json& session) {
  // What is on disk now is what counts.
  update_settings();
  if (!session["current"].is_object()) session["current"] = json::object();

  json* table = handhelds();
  const std::string peer = connection.remote_ip();
  if (json* entry = known_handheld(table, reply, session)) {
    // A blocked device gets one stop and nothing else.
    if (truthy(value_or(*entry, "blocked", false))) {
      stop_blocked(connection, session, *entry);
      return false;
    }
    // The address it came from, in memory only until the next save.
    (*entry)["ip"] = peer;
    push_conf(connection, reply, session, *entry);
  } else {
    register_handheld(reply, session, table, peer);
  }

  // Templates once settings and configuration are through.
  const json& current = session["current"];
  if (!has(current, SETTINGS_MACHINE.step) && !has(current, CONFIG_MACHINE.step)) {
    if (run_templates(connection, session)) return true;
  }
  return std::nullopt;
}

}  // namespace hs
