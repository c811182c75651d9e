// The synchronisation of a pulled handheld database: checks the device's
// precision and the package representation, gathers the accounting side's
// data, takes the closed documents out, merges the incoming data, and hands
// the orders out to delivery.
//
// Threads: prepare_sync() on the event-loop thread; run_sync() on any
// thread, several at once: it reads only its SyncJob and meets the other
// synchronisations in what guards itself (CLOSED_ORDERS, the outbox files,
// delivery, the logger, the goods file's parsed records and their console
// line, which those running at the same time share read-only), and its
// delivery waits for those that met
// CLOSED_ORDERS before it, so the accounting side gets them in that one
// order.
#pragma once

#include "core/json_text.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hs {

// What a synchronisation tells the exchange besides its orders out.
struct SyncReport {
  std::size_t documents_in = 0;  // incoming documents merged into the copy
  std::string refusal;           // why the device was refused, when it was
  std::size_t documents_skipped = 0;  // brought back unchanged, delivered before
  // Set when the closed documents were cleaned out of the copy with the
  // delivery journal keeping them: once the device has accepted this copy,
  // its records up to `through` retire (DeliveryJournal::retire).
  struct Retirement {
    std::filesystem::path data_folder;
    std::string device;
    std::uint64_t through = 0;
  };
  std::optional<Retirement> retirement;
};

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
// the job, as `settings` say: empty when refused (`report`, when given,
// says why). In api mode server_data leaves the session record here.
std::optional<SyncJob> prepare_sync(json& session, const json& settings, SyncReport* report = nullptr);
// The rest of the synchronisation; returns the orders out. See
// sync_handheld() for `outbox_entry`, `report` and what throws.
json run_sync(SyncJob& job, std::filesystem::path* outbox_entry = nullptr, SyncReport* report = nullptr);

// Synchronises the local copy "{session id}.db" of the session's device as
// `settings` say. Returns the orders out (a list, possibly empty; in text
// mode with the texts the export templates fitted, as the files have
// them), or null when the precision or the representation is refused. Throws on database
// and merge failures, and on an orders-in file that holds neither a list
// nor {} (before the copy is touched).
// A closed document that the data folder's delivery journal knows for this
// device, unchanged, is cleaned out of the copy but left out of the orders
// out (logged): it was delivered, or waits in the outbox, already.
// The orders out wait in the outbox until delivered. In the file modes they
// are handed to the files here; in the other modes only a management client
// gets them, and `outbox_entry` (when given) names the entry to remove once
// they have gone to it (empty when there was nothing to keep). `report`,
// when given, is filled in.
// prepare_sync() and run_sync() in one, on the event-loop thread.
json sync_handheld(json& session, const json& settings, std::filesystem::path* outbox_entry = nullptr,
                   SyncReport* report = nullptr);

}  // namespace hs
