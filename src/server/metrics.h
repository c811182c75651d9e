// The server's figures for a monitoring system: "/metrics" beside the
// status page, in the Prometheus text exposition format 0.0.4, served and
// guarded as the page is (status_http.h). Families are named
// "handheld_server_..." in base units (seconds, bytes): the exchanges ended
// by result and their durations since the start, the exchange steps under
// way, the bytes to and from handhelds, the outbox's documents, the
// connections, the orders writer's failures, the wake-ups by outcome and
// the start time. Built from what is in memory, as the status record is: no
// file is read. Event-loop thread only (it reads the registry and the
// exchanges' watches).
#pragma once

#include "exchange/shared_state.h"

#include <string>
#include <string_view>

namespace hs {

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The whole exposition, every family with its HELP and TYPE lines, ending
// in a line feed.
std::string metrics_text(SharedState& shared);

}  // namespace hs
