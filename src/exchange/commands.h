// Commands the server sends a handheld (serverData messages), the names of
// their members, and the names of the exchange's steps beside them. Pure
// builders and the one sender; event-loop thread (they read the session
// record as it is at the moment of sending).
#pragma once

#include "core/json_text.h"
#include "core/uuid.h"

#include <optional>
#include <string_view>

namespace hs {

namespace command {
inline constexpr std::string_view BEGIN_EXCHANGE = "beginExchange";
inline constexpr std::string_view COPY_FILE = "copyFile";
inline constexpr std::string_view OPEN_FILE = "openFile";
inline constexpr std::string_view READ_FILE = "readFile";
inline constexpr std::string_view CLOSE_FILE = "closeFile";
inline constexpr std::string_view REMOVE_FILE = "removeFile";
inline constexpr std::string_view CREATE_FILE = "createFile";
inline constexpr std::string_view WRITE_FILE = "writeFile";
inline constexpr std::string_view STOP_EXCHANGE = "stopExchange";
}  // namespace command

// The exchange's steps, the value of the session's current.step: the step
// names the command the device is carrying out, or what follows it.
namespace step {
inline constexpr std::string_view BEGIN_EXCHANGE = "beginExchange";
inline constexpr std::string_view COPY_READING_FILE = "copyReadingFile";
inline constexpr std::string_view OPEN_FILE = "openFile";
inline constexpr std::string_view READ_FILE = "readFile";
// "Readed" as the handheld application spells it.
inline constexpr std::string_view CLOSE_READED_FILE = "closeReadedFile";
inline constexpr std::string_view REMOVE_READED_FILE = "removeReadedFile";
inline constexpr std::string_view CREATE_FILE = "createFile";
inline constexpr std::string_view WRITE_FILE = "writeFile";
inline constexpr std::string_view CLOSE_FILE = "closeFile";
inline constexpr std::string_view COPY_FILE = "copyFile";
inline constexpr std::string_view REMOVE_FILE = "removeFile";
inline constexpr std::string_view STOP_EXCHANGE = "stopExchange";
}  // namespace step

// The configuration pass's sub-machines: the member of `current` each keeps
// its sub-step in, and the sub-step values. The first letter of "Create" in
// the create values is the Cyrillic capital ES (U+0421), as the handheld
// application spells them.
namespace sub_step {
inline constexpr std::string_view SETTINGS = "settings_step";
inline constexpr std::string_view SETTINGS_CREATE = "settings\u0421reateFile";
inline constexpr std::string_view SETTINGS_WRITE = "settingsWriteFile";
inline constexpr std::string_view SETTINGS_CLOSE = "settingsCloseFile";
inline constexpr std::string_view CONFIG = "config_step";
inline constexpr std::string_view CONFIG_CREATE = "config\u0421reateFile";
inline constexpr std::string_view CONFIG_WRITE = "configWriteFile";
inline constexpr std::string_view CONFIG_CLOSE = "configCloseFile";
inline constexpr std::string_view TEMPLATES = "templates_step";
inline constexpr std::string_view TEMPLATE_CREATE = "template\u0421reateFile";
inline constexpr std::string_view TEMPLATE_WRITE = "templateWriteFile";
inline constexpr std::string_view TEMPLATE_CLOSE = "templateCloseFile";
}  // namespace sub_step

// {"event": "serverData", "id": <fresh UUID>, "command": ..., "session":
// <the whole session record>, ...own members in the order given}.
// `keep_conn` is added by the envelope when it is sent.
json handheld_exchange_response(std::string_view command, const json& session,
                                const json& own_members = json::object());

// A text member written straight from a view (the parts of a database
// upload are cut from one base64 text without copies).
struct TextMember {
  std::string_view name;
  std::string_view value;
  // Only base64 characters, which the message form writes as they are:
  // the upload's parts go over without a pass over each character.
  bool base64 = false;
};

// The same message as it goes on the wire, `keep_conn` last, written
// straight from the session record: no copy of the session (its orders
// out can be large) is made for each of the upload's many messages.
std::string handheld_exchange_text(std::string_view command, const json& session,
                                   const json& own_members = json::object(), std::optional<TextMember> tail = {},
                                   bool keep_conn = true);
// The session record's text already written in message form.
struct SessionText {
  std::string_view text;
};
std::string handheld_exchange_text(std::string_view command, SessionText session, const json& own_members,
                                   std::optional<TextMember> tail, bool keep_conn = true);

// Members of each command, in the order they go on the wire.
json begin_exchange_members();                                     // noRequest: true
json copy_file_members(std::string_view name, std::string_view dest);
json open_file_members(std::string_view name);
json read_file_members(long long offset, const json& length);     // length as the device reported it
json remove_file_members(std::string_view name);
json create_file_members(std::string_view name, long long length);
json write_file_members(long long offset, std::string data);
json stop_exchange_members(std::optional<std::string_view> name);  // none: no `name`

class Connection;  // core/users.h
// Sends the command with the session and `members` (and `tail`) through
// the envelope (user_send_text).
void send_command(Connection& connection, const json& session, std::string_view command,
                  const json& members = json::object(), std::optional<TextMember> tail = {});

}  // namespace hs
