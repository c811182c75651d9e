// The synchronisation of a pulled handheld database: checks the device's
// precision and the package representation, gathers the accounting side's
// data, takes the closed documents out, merges the incoming data, and hands
// the orders out to delivery.
//
// Threads: prepare_sync() on the event-loop thread; run_sync() on any
// thread, several at once: it reads only its SyncJob and meets the other
// synchronisations in what guards itself (delivery with its outbox and
// journal, the logger, and SyncInputs: CLOSED_ORDERS, the goods file's
// records made ready with their goods line, which those running at the
// same time share read-only). It takes its delivery turn where it meets
// CLOSED_ORDERS, so the accounting side gets the documents in that one
// order.
#pragma once

#include "core/closed_orders.h"
#include "core/json_text.h"
#include "delivery/delivery.h"
#include "files/json_files.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hs {

// What a synchronisation tells the exchange besides its orders out.
struct SyncReport {
  std::size_t documents_in = 0;  // incoming documents merged into the copy
  json listed_in = json::array();  // the first of them, listed (listed_documents)
  std::string refusal;           // why the device was refused, when it was
  std::size_t documents_skipped = 0;  // brought back unchanged, delivered before
  // Set when the closed documents were cleaned out of the copy with the
  // delivery journal keeping them: once the device has accepted this copy,
  // its records up to `through` retire (DeliveryJournal::retire).
  struct Retirement {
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
  std::string mode;  // server.sync-format.type, one of SYNC_TYPES_AVAILABLE
  std::filesystem::path data_folder, goods, goods_root, users, cells, orders_in;

  // Bytes of the local copy and of the input files, for the estimate of
  // the memory the run holds.
  std::size_t input_bytes() const;
};

// server.sync-format.type: SYNC_TYPE_DEFAULT when absent or null, else
// one of SYNC_TYPES_AVAILABLE. Throws std::runtime_error naming the key and
// the accepted values for anything else: read at start (which it stops)
// and by every synchronisation (settings are read again per exchange).
std::string sync_type(const json& settings);

// Whether `value` is a package representation the synchronisation takes
// (server.sync-format.packages.representation, one of
// PACKAGE_REPRESENTATION_AVAILABLE, exactly).
bool is_package_representation(const json& value);

// The refusals (precision, representation; logged, the copy untouched) and
// the job, as `settings` say: empty when refused (`report`, when given,
// says why). In api mode server_data leaves the session record here.
// Throws, before anything is read or taken out of the session, for a
// sync type sync_type() refuses: the exchange fails and the device keeps
// its database.
std::optional<SyncJob> prepare_sync(json& session, const json& settings, SyncReport* report = nullptr);

struct SharedGoods;  // sync/merge.h

// What the synchronisations share for the whole run: CLOSED_ORDERS, and,
// since at the start of a shift every handheld synchronises its whole
// catalogue at once, the goods file, the largest input by far, parsed once
// for all those reading it at the same time, its records' fields and goods
// line made once. Any thread.
class SyncInputs {
 public:
  // CLOSED_ORDERS: the titles of the documents taken out of handhelds this
  // run (core/closed_orders.h).
  ClosedOrders closed_orders;

  // The goods file's records made ready for the synchronisations reading
  // it (sync/merge.h), from the file read, parsed and held compact here
  // (files/json_files.h, SharedJsonFiles::load_made), made when first asked
  // for, so that the making runs beside the closed documents' taking. Made
  // once for a file's bytes; the other readers wait for it rather than make
  // it again, and share it while any of them holds it. Their goods line
  // waits between prints in a file in `spill_folder` (the data folder).
  std::shared_ptr<const MadeFromList<SharedGoods>> goods(const std::filesystem::path& file,
                                                         const std::filesystem::path& spill_folder);

 private:
  SharedJsonFiles files_;
};

struct SyncResult {
  // The orders out with their outbox entry and delivery turn, for
  // Delivery::deliver(): a list, possibly empty.
  Handover handover;
  SyncReport report;
};

// The rest of the synchronisation: the local copy "{session id}.db" in the
// job's data folder synchronised. Throws on database and merge failures,
// and on an orders-in file that holds neither a list nor {} (before the
// copy is touched).
// The closed documents taken out wait in `delivery`'s outbox until
// delivered; a document that its journal knows for this device, unchanged,
// is cleaned out of the copy but left out of the orders out (logged): it
// was delivered, or waits in the outbox, already.
SyncResult run_sync(SyncJob& job, Delivery& delivery, SyncInputs& inputs);

}  // namespace hs
