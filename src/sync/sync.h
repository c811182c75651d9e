// The synchronisation of a pulled handheld database: checks the device's
// precision and the package representation, gathers the accounting side's
// data, takes the closed documents out, merges the incoming data, and hands
// the orders out to the accounting side. Event-loop thread only.
#pragma once

#include "core/json_text.h"

namespace hs {

// Synchronises the local copy "{session id}.db" of the session's device.
// Returns the orders out (a list, possibly empty), or null when the
// precision or the representation is refused. Throws on database and merge
// failures.
json sync_handheld(json& session);

}  // namespace hs
