// The synchronisation of a pulled handheld database: checks the device's
// precision and the package representation, gathers the accounting side's
// data, takes the closed documents out, merges the incoming data, and hands
// the orders out to the accounting side. Event-loop thread only.
#pragma once

#include "core/json_text.h"

#include <chrono>
#include <filesystem>
#include <functional>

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

// Hands the file-mode entries waiting in the outbox to the accounting side
// once more: at start-up those an earlier run left, later those a writer
// gave up on. Entries whose documents a writer still holds are left to it.
// The orders file gets every waiting entry in one append. Failures are
// logged and the entries wait for the next pass. Event-loop thread.
void redeliver_outbox();
// The while-running pass: redeliver_outbox() when something was given up
// since the last pass (the event loop calls it every retry interval).
void retry_outbox();
// Start-up, before the writer thread runs: the interval the log promises
// for a retry, and how the writer thread has the loop run a retry pass at
// once after a successful write (`post_to_loop` runs a task on the event
// loop from any thread). Without it, retries come only from retry_outbox().
void keep_outbox_moving(std::chrono::seconds interval, std::function<void(std::function<void()>)> post_to_loop);

// Management client asking for a synchronisation: sends it every waiting
// entry of the modes it serves, one "upload" message each, and lets them
// go. Returns how many were sent.
class Connection;  // core/users.h
std::size_t deliver_outbox_to(Connection& manager);

}  // namespace hs
