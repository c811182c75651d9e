// Routing of one parsed message by the connection's request path: "/api"
// to the management API, everything else to handheld handling. Event-loop
// thread only.
#pragma once

#include "core/users.h"

#include <string_view>

namespace hs {

void route_message(const ConnectionPtr& connection, std::string_view request_path, json& record);

// Handheld handling: exchange messages (no `action`, or "download") go to
// the exchange; anything else is only logged.
void tsd(const ConnectionPtr& connection, json& record);

}  // namespace hs
