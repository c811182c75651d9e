// The configuration pass that opens every exchange: finds (or registers)
// the device in the handheld table, stops blocked devices, and pushes the
// server's settings file, configuration file and print templates to the
// device one command per pass. Event-loop thread only.
#pragma once

#include "core/users.h"

#include <optional>
#include <string_view>

namespace hs {

inline constexpr std::string_view HH_TEMPLATES_DIR = "media/templates";
inline constexpr std::string_view UNDEFINED_ID_PREFIX = "undefined-";

// The reply's `settings` or `config` member whatever its value (null
// included), or an empty record when the reply lacks it.
json get_remote_conf(const json& reply, std::string_view kind);

// Deep equality of stored and reported records: member order ignored,
// numbers by value (1 == 1.0, true == 1), an absent member equal to null.
bool conf_equal(const json* a, const json* b);

// One configuration pass on a success reply. Returns true when nothing is
// left to push, false when the device is blocked (a "stopExchange" has been
// sent), and nothing when a command was sent and the pass goes on.
std::optional<bool> update_handhelds(Connection& connection, const json& reply, json& session);

// The last group of a fresh random UUID: 12 lower-case hexadecimal digits.
std::string uuid_tail();

}  // namespace hs
