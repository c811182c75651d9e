// The status record the status page shows: the server, the connections now
// with the step each exchange is at, the handheld table with each device's
// last exchange, what waits for the accounting side, today's exchange
// figures and the newest warning and error lines. Built from what is in
// memory (the registry, the exchanges' watches, the history's figures, the
// outbox and orders writer counts, the log's kept lines): no file is read.
// Event-loop thread only (it owns the registry and the exchanges).
#pragma once

#include "core/json_text.h"
#include "exchange/shared_state.h"

#include <string>

namespace hs {

// `listen_address`: "{address}:{port}" as the server listens; `access`:
// which access settings are set, shown under the server.
json status_record(SharedState& shared, const std::string& listen_address, const json& access = nullptr);

}  // namespace hs
