// The synchronisation of a pulled handheld database: checks the device's
// precision and the package representation, gathers the accounting side's
// data, takes the closed documents out, merges the incoming data, and hands
// the orders out to delivery. Event-loop thread only.
#pragma once

#include "core/json_text.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace hs {

// What a synchronisation tells the exchange history besides its orders out.
struct SyncReport {
  std::size_t documents_in = 0;  // incoming documents merged into the copy
  std::string refusal;           // why the device was refused, when it was
};

// Synchronises the local copy "{session id}.db" of the session's device as
// `settings` say. Returns the orders out (a list, possibly empty), or null
// when the precision or the representation is refused. Throws on database
// and merge failures, and on an orders-in file that holds neither a list
// nor {} (before the copy is touched).
// The orders out wait in the outbox until delivered. In the file modes they
// are handed to the files here; in the other modes only a management client
// gets them, and `outbox_entry` (when given) names the entry to remove once
// they have gone to it (empty when there was nothing to keep). `report`,
// when given, is filled in.
json sync_handheld(json& session, const json& settings, std::filesystem::path* outbox_entry = nullptr,
                   SyncReport* report = nullptr);

}  // namespace hs
