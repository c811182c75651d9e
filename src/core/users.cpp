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

namespace {

// The first `chars` characters of a UTF-8 text.
std::string_view head_chars(std::string_view text, std::size_t chars) {
  std::size_t n = 0, i = 0;
  for (; i < text.size() && n < chars; ++n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

std::string record_preview(const json& record) {
  // Records can hold a whole database in base64: only the head is written.
  std::string text = record.is_string() ? record.get<std::string>().substr(0, LOG_RECORD_PREVIEW * 4)
                                        : to_text(record, {false, -1, false, LOG_RECORD_PREVIEW * 4});
  // Cut at a character boundary: the preview counts characters, not bytes.
  return std::string(head_chars(text, LOG_RECORD_PREVIEW)) + "...";
}

std::string registry_preview() {
  // Only as many sessions are written as the line shows: the registry is
  // logged at every connect, and may hold thousands of peers.
  const std::size_t bytes = LOG_REGISTRY_PREVIEW * 4;
  std::string text = "[";
  std::size_t written = 0;
  for (const User& user : USERS) {
    if (text.size() > bytes) break;
    if (written++) text += ", ";
    text += to_text(*user.session, {false, -1, false, bytes});
  }
  if (written == USERS.size()) {
    text += "]";
    if (text.size() <= LOG_REGISTRY_PREVIEW) return text;
  }
  std::string_view head = head_chars(text, LOG_REGISTRY_PREVIEW);
  if (head.size() == text.size()) return text;
  return std::string(head) + "... (" + std::to_string(USERS.size()) + " connections)";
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

void Connection::send_pieces(std::vector<SharedText> pieces) {
  std::string text;
  for (const SharedText& piece : pieces) text += *piece;
  send(std::move(text));
}

void Connection::send_latest(const std::shared_ptr<json>& session,
                             std::vector<SharedText> (*build)(const json& session)) {
  send_pieces(build(*session));
}

void user_send_text(Connection& connection, std::string text) {
  log_as(LogKind::debug, "Sending to respondent: " + std::string(head_chars(text, LOG_RECORD_PREVIEW)) + "...");
  connection.send(std::move(text));
}

namespace {

// {"action": "users", "session": ..., "count": N, "keep_conn": true} for a
// peer, as it goes out: the count is the registry's at that moment. The
// head is the same bytes for every peer.
std::vector<SharedText> users_message(const json& session) {
  static const SharedText head = std::make_shared<const std::string>("{\"action\": \"users\", \"session\": ");
  return {head, std::make_shared<const std::string>(message_text(session)),
          std::make_shared<const std::string>(", \"count\": " + std::to_string(USERS.size()) + ", \"keep_conn\": true}")};
}

}  // namespace

void notify_users() {
  if (USERS.empty()) return;
  // One debug line per broadcast, not per peer: thousands of peers would
  // write thousands of lines at every connect.
  std::string first;
  for (const SharedText& piece : users_message(*USERS.front().session)) first += *piece;
  log_as(LogKind::debug, "Sending to respondent: " + std::string(head_chars(first, LOG_RECORD_PREVIEW)) + "... (" +
                             std::to_string(USERS.size()) + " connections, each its own session)");
  // A send only queues, and nothing here unregisters: the registry stays
  // as it is during the loop.
  for (const User& user : USERS) {
    try {
      user.connection->send_latest(user.session, users_message);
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
  message["message_id"] = status_id::WELCOME;
  return message;
}

std::string session_device(const json& session) {
  for (const char* path : {"handheld.deviceId", "deviceId"}) {
    const json* id = member_path(session, path);
    if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  }
  return "";
}

}  // namespace hs
