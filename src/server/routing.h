// Routing of one parsed message by the connection's request path: "/api"
// to the management API, everything else to handheld handling. Event-loop
// thread only.
#pragma once

#include "core/users.h"

#include <string>
#include <string_view>

namespace hs {

void route_message(const ConnectionPtr& connection, std::string_view request_path, json& record);

// The connection's message loop has ended, `error` saying why ("" for a
// normal close): the exchange under way, if any, goes into the history as
// failed. Before the connection is unregistered.
void connection_ending(Connection& connection, const json& session, const std::string& error);

// Handheld handling: exchange messages (no `action`, or "download") go to
// the exchange; anything else is only logged.
void tsd(const ConnectionPtr& connection, json& record);

}  // namespace hs
