#include "exchange/commands.h"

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

json begin_exchange_members() { return {{"noRequest", true}}; }

json copy_file_members(std::string_view name, std::string_view dest) {
  return {{"name", std::string(name)}, {"dest", std::string(dest)}};
}

json open_file_members(std::string_view name) { return {{"name", std::string(name)}}; }

json read_file_members(long long offset, long long length) { return {{"offset", offset}, {"length", length}}; }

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

json stop_exchange_members(const char* name) {
  json members = json::object();
  if (name) members["name"] = name;
  return members;
}

}  // namespace hs
