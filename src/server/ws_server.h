// The WebSocket endpoint: listens, accepts every connection on any path
// (those on "/api", and plain HTTP requests, only as the access policy
// allows: 403 for an address it refuses, 401 for a missing or wrong token),
// registers it, reads its messages one at a time and routes them ("/api" to
// the management API, every other path to handheld handling), keeps it
// alive with pings, and closes everything on shutdown. The event loop runs
// on the thread that calls run(); everything here belongs to that thread,
// but for the heavy steps of a message's handling (parsing a large message,
// the steps that update_data hands back), which run on the worker pool
// while the connection waits for them, and for each connection's stream
// (its reads, writes, pings and closes), which runs on a strand of the
// server's socket threads while the loop waits for it.
#pragma once

#include "core/config.h"
#include "core/worker_pool.h"
#include "exchange/shared_state.h"
#include "server/connection_settings.h"
#include "server/access.h"
#include "server/tls.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hs {

// Beast's own version number (BOOST_BEAST_VERSION), for --version: only the
// endpoint's translation units include Beast.
std::string beast_version_text();

// The defaults are the server's own (core/config.h); the entry point gives
// server.connection and server.workers as it read them.
struct ListenOptions {
  ConnectionSettings connection;  // where to listen, the per-connection limits
  std::chrono::milliseconds ping_interval{std::chrono::seconds(WS_PING_INTERVAL)};
  std::size_t max_message = WS_MAX_MESSAGE;
  // The worker pool for the heavy steps of exchanges: its threads, the
  // steps it runs at once and the memory they may hold by their estimates
  // (server.workers, core/worker_pool.h; these defaults when there is none).
  WorkerLimits workers = worker_limits(json::object());
  // Run on a pool thread after each heavy step (see WorkerPool), and on the
  // loop once a message large enough to be parsed on the pool is done with;
  // the entry point gives its allocator's collection here.
  std::function<void()> after_heavy_step;
  // Who may open "/api" and the plain HTTP requests; everyone by default.
  AccessPolicy access;
  // TLS beside plain connections on the same port; none by default.
  std::optional<TlsSettings> tls;
};

// Raises the soft limit on open descriptors to the hard limit: every peer
// holds one. Best effort; any thread, before the listener opens.
void raise_descriptor_limit();

// "{address}:{port}" as a user reads it: "" (every interface) shows as
// 0.0.0.0, an IPv6 address in brackets.
std::string listen_address_text(const std::string& address, unsigned short port);

class WsServer {
 public:
  // Every connection's handling is given `shared`, which outlives the
  // server.
  explicit WsServer(SharedState& shared);
  ~WsServer();

  // Calls on_signal on the loop thread when SIGINT or SIGTERM arrives.
  void on_signal(std::function<void(int signal)> handler);
  // Opens the listener (address reuse on). Throws when it cannot be opened,
  // with a message naming the address and port and why ("in use by another
  // program"), without the library's internals.
  void listen(const ListenOptions& options);
  unsigned short port() const;
  // Runs the event loop until stop() has finished.
  void run();
  // Stops accepting, sends every open connection a close frame (1001),
  // waits up to `grace` for the closings, drops the connections still
  // open, then ends run(). Loop thread.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // Any thread: has the loop run stop().
  void request_stop();
  // Any thread: runs `task` on the loop.
  void post(std::function<void()> task);
  // Runs `task` on the loop every `interval`, the first time one interval
  // from now, until stop().
  void every(std::chrono::milliseconds interval, std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hs
