// The synchronisation of a pulled handheld database: checks the device's
// precision and the package representation, gathers the accounting side's
// data, takes the closed documents out, merges the incoming data, and hands
// the orders out to the accounting side. Event-loop thread only.
#pragma once

#include "core/json_text.h"

#include <filesystem>

namespace hs {

// Synchronises the local copy "{session id}.db" of the session's device.
// Returns the orders out (a list, possibly empty), or null when the
// precision or the representation is refused. Throws on database and merge
// failures, and on an orders-in file that holds neither a list nor {}
// (before the copy is touched).
// The orders out wait in the outbox until delivered. The file writers
// let go of them themselves; in the other modes only the management client
// gets them, and `outbox_entry` (when given) names the entry to remove once
// they have gone to it (empty when there was nothing to keep).
json sync_handheld(json& session, std::filesystem::path* outbox_entry = nullptr);

// Start-up: hands the file-mode entries left in the outbox by an earlier
// run to the accounting side once more.
void redeliver_outbox();

// Management client asking for a synchronisation: sends it every waiting
// entry of the modes it serves, one "upload" message each, and lets them
// go. Returns how many were sent.
class Connection;  // core/users.h
std::size_t deliver_outbox_to(Connection& manager);

}  // namespace hs
