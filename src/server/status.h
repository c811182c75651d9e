// The status record the status page shows: first the state, "ok" or
// "attention", with the problems that call for attention (a step running
// past server.status.stuck_after, the orders writer failing, documents
// waiting past server.status.outbox_after, a handheld whose last exchange
// failed or was refused), so that a monitor polls one member; then the
// server, the connections now with the step each exchange is at (in words
// too), the handheld table with each device's last exchange, what waits for
// the accounting side (the documents listed), today's exchange figures and
// the warning and error lines, grouped. Built from what is in memory (the
// registry, the exchanges' watches, the history's figures, the outbox's
// listing and the orders writer's health, the log's kept lines): no file is
// read. Event-loop thread only (it owns the registry and the exchanges).
#pragma once

#include "core/json_text.h"
#include "exchange/shared_state.h"

#include <string>

namespace hs {

// `listen_address`: "{address}:{port}" as the server listens; `access`:
// which access settings are set, shown under the server.
json status_record(SharedState& shared, const std::string& listen_address, const json& access = nullptr);

}  // namespace hs
