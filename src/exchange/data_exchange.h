// The exchange with a handheld: the step machine that identifies the
// device, pushes its configuration, pulls its database, has it synchronised
// and pushes it back, then reports the orders out to the management client
// that asked for the exchange. Event-loop thread only; the heavy parts of
// its steps (writing the pulled copy, the synchronisation, encoding the
// upload and building its large part) are handed back to run on the worker
// pool, and work only on copies.
#pragma once

#include "core/heavy_step.h"
#include "core/users.h"
#include "exchange/shared_state.h"

#include <optional>
#include <string>
#include <string_view>

namespace hs {

// Handles one exchange message (a reply or a start request) of a handheld
// connection; a step with heavy work hands it back, and the message is
// handled once that step's `finish` has run. `record` must outlive it.
// Throws on failures, which end that connection.
std::optional<HeavyStep> update_data(SharedState& shared, const ConnectionPtr& connection, json& record);

// Starts an exchange on a handheld connection: a fresh `current` record
// {action: "download", step: "beginExchange"} replaces whatever exchange
// was under way, and the device is sent beginExchange. Both a handheld's
// own start request and a management client's sync request start here.
void start_exchange(SharedState& shared, Connection& handheld, json& session);

// The end of an exchange: removes the pulled copy an exchange that did not
// get through leaves, notes it in the history with `result` (or
// "blocked"; exchange/history.h), drops `current`, and reports to the
// management client named by `server_ws_id` when it is still connected.
void end_exchange(SharedState& shared, Connection& connection, json& session, std::string_view result,
                  const std::string& message = "");

// The connection is going: an exchange still under way ends as failed
// with `reason` (History::connection_end), and its pulled copy goes.
void exchange_connection_end(SharedState& shared, Connection& connection, const json& session,
                             const std::string& reason);

}  // namespace hs
