// server.connection: where the endpoint listens and the limits it keeps
// per connection, read once at start-up with each default stated here.
#pragma once

#include "core/config.h"
#include "core/json_text.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace hs {

// Seconds from a connection's accept to the end of its WebSocket
// handshake (TLS's, when it begins with one, included).
inline constexpr int WS_HANDSHAKE_TIMEOUT_DEFAULT = 30;

struct ConnectionSettings {
  std::string address{SERVER_DEFAULT_IP};  // "" = every interface
  unsigned short port = SERVER_DEFAULT_PORT;  // 0 = any free port (tests)
  // How long a ping may go without its pong; empty = no limit.
  std::optional<std::chrono::milliseconds> ping_timeout{std::chrono::seconds(SERVER_DEFAULT_TIMEOUT)};
  // A peer that has not finished its handshake by then is cut off.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(WS_HANDSHAKE_TIMEOUT_DEFAULT)};
  // Bytes queued for one peer and not yet sent; a peer whose queue would
  // pass it (with more than one message in it) is dropped.
  std::size_t max_queued_bytes = WS_MAX_QUEUED_BYTES_DEFAULT;
  // Bytes of incoming messages held at once across all connections; a
  // message that would pass it is refused (close code 1009).
  std::size_t max_incoming_bytes = WS_MAX_INCOMING_BYTES_DEFAULT;
};

// Reads server.connection from `settings`; what is absent takes the
// defaults above. An ip must be a text (null counts as ""), a port a whole
// number of 0 to 65535 (a text of digits counts), the timeout a number of
// seconds or null (no limit), the handshake timeout a number of seconds
// above 0, the byte limits whole numbers above 0;
// anything else throws with a clear message, which stops the start.
ConnectionSettings connection_settings(const json& settings);

}  // namespace hs
