// Settings the start reads once and refuses to run with when broken, beside
// those of their own modules (server.connection, server.workers, the access
// settings): shared by the start and the configuration check, so the two
// never disagree. Pure; any thread.
#pragma once

#include "core/json_text.h"

#include <chrono>

namespace hs {

// server.sync-format.retry_interval: whole seconds, at least one and at
// most a year (OUTBOX_RETRY_INTERVAL_DEFAULT when absent). Throws
// std::runtime_error naming the key for anything else.
std::chrono::seconds retry_interval(const json& settings);

}  // namespace hs
