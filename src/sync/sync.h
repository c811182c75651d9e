// The synchronisation of a pulled handheld database: checks the device's
// precision and the package representation, gathers the accounting side's
// data, takes the closed documents out, merges the incoming data, and hands
// the orders out to the accounting side.
//
// Threads: prepare_sync() on the event-loop thread; run_sync() on any
// thread, several at once: it reads only its SyncJob and meets the other
// synchronisations in what guards itself (CLOSED_ORDERS, the outbox files,
// the orders writer, the logger), and its delivery waits for those that met
// CLOSED_ORDERS before it, so the accounting side gets them in that one
// order. The outbox passes below are the event loop's.
#pragma once

#include "core/json_text.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hs {

// What one synchronisation reads, taken on the event loop so that its run
// touches neither the session record nor SETTINGS and the derived paths,
// which the loop may change meanwhile.
struct SyncJob {
  json settings;  // the settings' "server" member as it stood
  // The session members the run reads: id, deviceId, handheld, and in api
  // mode the server_data taken out of the session record.
  json session;
  int precision = 0;
  std::string representation;
  std::string mode;  // server.sync-format.type when a text, else ""
  std::filesystem::path data_folder, goods, goods_root, users, cells, orders_in;

  // Bytes of the local copy and of the input files, for the estimate of
  // the memory the run holds.
  std::size_t input_bytes() const;
};

// The refusals (precision, representation; logged, the copy untouched) and
// the job: empty when refused. In api mode server_data leaves the session
// record here.
std::optional<SyncJob> prepare_sync(json& session);
// The rest of the synchronisation; returns the orders out. See
// sync_handheld() for `outbox_entry` and what throws.
json run_sync(SyncJob& job, std::filesystem::path* outbox_entry = nullptr);

// Synchronises the local copy "{session id}.db" of the session's device.
// Returns the orders out (a list, possibly empty), or null when the
// precision or the representation is refused. Throws on database and merge
// failures, and on an orders-in file that holds neither a list nor {}
// (before the copy is touched).
// The orders out wait in the outbox until delivered. The file writers
// let go of them themselves; in the other modes only the management client
// gets them, and `outbox_entry` (when given) names the entry to remove once
// they have gone to it (empty when there was nothing to keep).
// prepare_sync() and run_sync() in one, on the event-loop thread.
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
