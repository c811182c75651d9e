// Waking handhelds over plain TCP: one connection per handheld entry, one
// JSON line naming the WebSocket address to connect to, one answer read and
// logged. Each attempt runs on a thread of its own in the run's wake-up
// group (StoppableThreads, which cuts the attempts short and waits for
// them at the end of the run) and works only on copies handed to it when
// the thread was made: the entry and the request, built from the settings
// on the thread that started it. The event loop may change or replace
// SETTINGS meanwhile; a wake-up never reads it.
#pragma once

#include "core/address_ranges.h"
#include "core/json_text.h"
#include "core/stoppable_threads.h"

#include <chrono>
#include <memory>

namespace hs {

// How long one attempt may take. A handheld that never answers holds up
// only its own thread, and the start-up pass no longer than these bounds.
inline constexpr std::chrono::milliseconds WAKEUP_CONNECT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds WAKEUP_ANSWER_TIMEOUT{30'000};
// A send that moves no bytes within this wait is tried again this many
// times; then the attempt ends.
inline constexpr std::chrono::milliseconds WAKEUP_SEND_WAIT{10'000};
inline constexpr int WAKEUP_SEND_RETRIES = 3;
// The answer is taken from a single receive of at most this many bytes.
inline constexpr std::size_t WAKEUP_ANSWER_MAX = 1024;

struct WakeupLimits {
  std::chrono::milliseconds connect = WAKEUP_CONNECT_TIMEOUT;
  std::chrono::milliseconds answer = WAKEUP_ANSWER_TIMEOUT;
  std::chrono::milliseconds send_wait = WAKEUP_SEND_WAIT;
  int send_retries = WAKEUP_SEND_RETRIES;
};

// {"command": "connect", "address": "ws://{ip}:{port}", "channel": "tsd"}
// from server.connection in the given settings record (ip default "", port
// default 4000, each in its text form); "wss://..." when server.tls.handhelds
// is true.
json wakeup_request(const json& settings);

// One wake-up attempt for the entry. Lets no failure escape: every outcome
// ends in a log line, and the result says whether the request went out and
// the handheld answered it (the wake-up group counts both ends). It ends
// early once `stop_fd` (when given) is readable. Any thread; reads only its
// arguments.
bool connect_handheld(const json& handheld, const json& request, const WakeupLimits& limits = {}, int stop_fd = -1);

// Starts connect_handheld in `wakeups` on copies of the entry and of the
// request built from SETTINGS as it is now. Event-loop thread (it reads
// SETTINGS).
void wake_handheld(StoppableThreads& wakeups, const json& handheld);
// Same with a request the caller built; any thread.
void wake_handheld(StoppableThreads& wakeups, json handheld, json request, WakeupLimits limits = {});

// The addresses handhelds may be added and woken at (server.handhelds.allow
// in `settings`), or nothing when any address may. Throws std::runtime_error
// naming the entry when the setting is not usable.
std::optional<AddressRanges> handheld_ranges(const json& settings);
// Whether `ip` may be woken under `ranges`: any address without them;
// with them, only an IP address inside them (a host name cannot be
// checked without resolving it, so it is refused).
bool handheld_address_allowed(const std::optional<AddressRanges>& ranges, std::string_view ip);

// The start-up pass: a wake-up attempt in `wakeups` for every entry of the
// handheld table in `settings` that is not blocked and whose address
// server.handhelds.allow allows (the others are logged and skipped), in
// table order. Returns once they are started; the attempts have their
// own copies.
void wake_handhelds(StoppableThreads& wakeups, const json& settings, const WakeupLimits& limits = {});

}  // namespace hs
