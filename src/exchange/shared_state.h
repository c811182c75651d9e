// What the whole server shares for the run: made by the entry point, which
// owns each part, and handed down by reference to every connection's
// handling. Which threads may call what is said in each part's header.
#pragma once

#include "core/stoppable_threads.h"
#include "delivery/delivery.h"
#include "exchange/history.h"
#include "sync/sync.h"

#include <chrono>

namespace hs {

struct SharedState {
  Delivery& delivery;
  History& history;
  SyncInputs& sync_inputs;
  StoppableThreads& wakeups;  // the handhelds' wake-up attempts (fleet/wakeup.h)
  // When the run's shared state was made, just after "Starting server.".
  const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
};

}  // namespace hs
