#include "core/users.h"

#include "core/config.h"
#include "core/log.h"
#include "core/uuid.h"

#include <algorithm>

namespace hs {

std::vector<User> USERS;

std::string Connection::describe() const {
  return "<connection " + remote_ip() + ":" + std::to_string(remote_port()) + ">";
}

Session find_session(const Connection& connection) {
  for (const User& user : USERS)
    if (user.connection.get() == &connection) return user.session;
  return nullptr;
}

ConnectionPtr find_connection_by_session_id(std::string_view session_id) {
  for (const User& user : USERS) {
    const json* id = member(*user.session, "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == session_id) return user.connection;
  }
  return nullptr;
}

PathParts split_request_path(std::string_view request_path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t slash = request_path.find('/', start);
    segments.push_back(request_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  PathParts parts;
  parts.path = segments.size() > 1 ? std::string(segments[1]) : std::string();
  parts.device_id = nullptr;
  if (parts.path == "tsd" && segments.size() > 2) parts.device_id = std::string(segments[2]);
  return parts;
}

std::string record_preview(const json& record) {
  // Records can hold a whole database in base64: only the head is written.
  std::string text = record.is_string() ? record.get<std::string>().substr(0, LOG_RECORD_PREVIEW * 4)
                                        : to_text(record, {false, -1, false, LOG_RECORD_PREVIEW * 4});
  // Cut at a character boundary: the preview counts characters, not bytes.
  std::size_t chars = 0, i = 0;
  for (; i < text.size() && chars < LOG_RECORD_PREVIEW; ++chars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  text.resize(std::min(i, text.size()));
  return text + "...";
}

void Connection::send_then(std::string text, std::function<void()> on_written) {
  send(std::move(text));
  if (on_written) on_written();
}

void user_send_messsage(Connection& connection, json& record, bool keep_conn) {
  user_send_messsage(connection, record, keep_conn, nullptr);
}

void user_send_messsage(Connection& connection, json& record, bool keep_conn, std::function<void()> on_written) {
  record["keep_conn"] = keep_conn;
  log_as(LogKind::debug, "Sending to respondent: " + record_preview(record));
  if (on_written) connection.send_then(message_text(record), std::move(on_written));
  else connection.send(message_text(record));
}

void user_send_text(Connection& connection, std::string text) {
  std::size_t chars = 0, cut = 0;
  for (; cut < text.size() && chars < LOG_RECORD_PREVIEW; ++chars) {
    unsigned char c = static_cast<unsigned char>(text[cut]);
    cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  log_as(LogKind::debug, "Sending to respondent: " + text.substr(0, std::min(cut, text.size())) + "...");
  connection.send(std::move(text));
}

void notify_users() {
  if (USERS.empty()) return;
  // A send only queues the text, so starting all sends together is a loop;
  // the registry may shrink under us only through unregister(), which does
  // not run during this loop.
  const json count = USERS.size();
  for (const User& user : std::vector<User>(USERS)) {
    json message = json::object();
    message["action"] = "users";
    message["session"] = *user.session;
    message["count"] = count;
    try {
      user_send_messsage(*user.connection, message);
    } catch (const std::exception&) {
      // A peer that went away misses the count; the others still get it.
    }
  }
}

Session register_connection(const ConnectionPtr& connection, std::string_view request_path) {
  PathParts parts = split_request_path(request_path);
  std::string id = new_uuid();
  log("New connection. IP: " + connection->remote_ip() + ", id: " + id + ", path: " + parts.path);
  auto session = std::make_shared<json>(json::object());
  (*session)["id"] = id;
  (*session)["deviceId"] = parts.device_id;
  (*session)["path"] = parts.path;
  USERS.push_back({connection, session});
  notify_users();
  log("New socket " + connection->remote_ip() + ", " + id);
  return session;
}

void unregister(const Connection& connection) {
  auto it = std::find_if(USERS.begin(), USERS.end(), [&](const User& u) { return u.connection.get() == &connection; });
  if (it == USERS.end()) return;
  log("Deleting socket " + connection.remote_ip() + " " + log_text(value_or(*it->session, "id", nullptr)));
  USERS.erase(it);
  notify_users();
}

json welcome_message(const json& session) {
  json message = json::object();
  message["action"] = "status";
  message["session"] = session;
  message["message"] = "Подключение к серверу установлено";
  message["message_id"] = 1;
  return message;
}

}  // namespace hs
