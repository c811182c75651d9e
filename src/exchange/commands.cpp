#include "exchange/commands.h"

#include "core/users.h"

namespace hs {

json handheld_exchange_response(std::string_view command, const json& session, const json& own_members) {
  json message = json::object();
  message["event"] = "serverData";
  message["id"] = new_uuid();
  message["command"] = std::string(command);
  message["session"] = session;
  for (auto it = own_members.begin(); it != own_members.end(); ++it) message[it.key()] = it.value();
  return message;
}

std::string handheld_exchange_text(std::string_view command, const json& session, const json& own_members,
                                   std::optional<TextMember> tail, bool keep_conn) {
  const std::string session_text = message_text(session);
  return handheld_exchange_text(command, SessionText{session_text}, own_members, tail, keep_conn);
}

std::string handheld_exchange_text(std::string_view command, SessionText session, const json& own_members,
                                   std::optional<TextMember> tail, bool keep_conn) {
  std::string text;
  text.reserve(256 + session.text.size() + (tail ? tail->value.size() : 0));
  auto member_text = [&](std::string_view name, const json& value) {
    text += ", ";
    text += message_text(json(std::string(name)));
    text += ": ";
    text += message_text(value);
  };
  text += "{\"event\": \"serverData\"";
  member_text("id", new_uuid());
  member_text("command", std::string(command));
  text += ", \"session\": ";
  text += session.text;
  for (auto it = own_members.begin(); it != own_members.end(); ++it) member_text(it.key(), it.value());
  if (tail) {
    text += ", ";
    text += message_text(json(std::string(tail->name)));
    text += ": ";
    // The one member that can be database-sized is written once, straight
    // into the message.
    if (tail->base64) {
      text += '"';
      text += tail->value;
      text += '"';
    } else {
      append_text_view(text, tail->value);
    }
  }
  member_text("keep_conn", keep_conn);
  text += '}';
  return text;
}

json begin_exchange_members() { return {{"noRequest", true}}; }

json copy_file_members(std::string_view name, std::string_view dest) {
  return {{"name", std::string(name)}, {"dest", std::string(dest)}};
}

json open_file_members(std::string_view name) { return {{"name", std::string(name)}}; }

json read_file_members(long long offset, const json& length) { return {{"offset", offset}, {"length", length}}; }

json remove_file_members(std::string_view name) { return {{"name", std::string(name)}}; }

json create_file_members(std::string_view name, long long length) {
  return {{"name", std::string(name)}, {"length", length}};
}

json write_file_members(long long offset, std::string data) {
  json members = json::object();
  members["offset"] = offset;
  members["data"] = std::move(data);
  return members;
}

json stop_exchange_members(std::optional<std::string_view> name) {
  json members = json::object();
  if (name) members["name"] = std::string(*name);
  return members;
}

void send_command(Connection& connection, const json& session, std::string_view command, const json& members,
                  std::optional<TextMember> tail) {
  user_send_text(connection, handheld_exchange_text(command, session, members, tail));
}

}  // namespace hs
