// Routing of one parsed message by the connection's request path: "/api"
// to the management API, everything else to handheld handling. Event-loop
// thread only.
#pragma once

#include "core/heavy_step.h"
#include "core/users.h"
#include "exchange/shared_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

// Handles the message; a step with heavy work hands it back for the pool
// (the message is handled once its `finish` has run).
std::optional<HeavyStep> route_message(SharedState& shared, const ConnectionPtr& connection,
                                       std::string_view request_path, json& record);

// The connections whose session records the message would change: their
// own handling must be over first (a management sync request restarts the
// exchanges of the handhelds it selects).
std::vector<ConnectionPtr> connections_touched(std::string_view request_path, const json& record);

// The connection's message loop has ended, `error` saying why ("" for a
// normal close): the exchange under way, if any, goes into the history as
// failed, and its pulled copy goes. Before the connection is unregistered.
void connection_ending(SharedState& shared, Connection& connection, const json& session, const std::string& error);

// Handheld handling: exchange messages (no `action`, or "download") go to
// the exchange; anything else is only logged.
std::optional<HeavyStep> tsd(SharedState& shared, const ConnectionPtr& connection, json& record);

}  // namespace hs
