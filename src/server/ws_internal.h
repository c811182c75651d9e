// What the endpoint's parts share: the listener (ws_server.cpp), the plain
// HTTP answers (ws_plain_http.cpp), the WebSocket handshake
// (ws_handshake.cpp), the session (ws_session.cpp) over its stream
// (ws_stream.h), and TLS before the upgrade (ws_tls.h), each its own
// translation unit so that none of them is long to compile. WsServer::Impl,
// declared here, owns the event loop, the socket threads and what every
// connection shares. The loop's thread, but for what a declaration says
// otherwise.
#pragma once

#include "core/worker_pool.h"
#include "server/ws_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hs {
namespace ws_endpoint {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
inline constexpr auto as_tuple = net::as_tuple(net::use_awaitable);
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using Deadline = std::chrono::steady_clock::time_point;

// Bytes of incoming messages held at once across all connections. The
// connections' readers count into it on the socket threads.
struct IncomingBudget {
  std::size_t limit = 0;  // set before the listener opens
  std::atomic<std::size_t> held = 0;
};

// Wakes the connections that wait for others' handling to be over, each
// time a handling that went through the pool ends.
class HandlingDone {
 public:
  explicit HandlingDone(net::io_context& io) : timer_(io, net::steady_timer::time_point::max()) {}
  void notify();
  awaitable<void> wait();

 private:
  net::steady_timer timer_;
};

// A registered connection (ws_session.cpp).
class WsConnection;
// Its WebSocket stream, plain or over TLS (ws_stream.h).
class WsStream;

// Every connection, so that the server can let go of what they hold of its
// contexts while those are still there: a connection may outlive the loop
// in a handler the loop never ran, or the server itself in the registry.
// Shared with the connections, which may outlive it. Any thread.
class Streams {
 public:
  void add(WsConnection* connection) {
    std::lock_guard lock(mutex_);
    set_.insert(connection);
  }
  void remove(WsConnection* connection) {
    std::lock_guard lock(mutex_);
    set_.erase(connection);
  }
  void drop_all();  // once no socket thread runs

 private:
  std::mutex mutex_;
  std::set<WsConnection*> set_;
};

// The peer's address as the handheld table holds it.
std::string endpoint_text(const tcp::endpoint& ep);

// Answers the upgrade `request` (ws_handshake.cpp); on the stream's strand.
awaitable<beast::error_code> accept_on_socket(beast::websocket::stream<beast::tcp_stream>& ws,
                                              const HttpRequest& request);

// The session's ends, for the listener (ws_session.cpp). The whole life of
// a registered connection; what fails in its message loop is reported
// there, what fails outside it escapes.
awaitable<void> run_session(WsConnection& connection, std::string request_path);
// Close frame 1001, then the socket: the server is going away.
awaitable<void> close_going_away(WsConnection& connection);
// Cuts the connection off without a close frame.
void abort_session(WsConnection& connection);

}  // namespace ws_endpoint

// An io_context that lets go of the handlers it never ran before it is
// destroyed. The loop's and the socket threads' contexts hold each other's
// objects in such handlers (coroutines of the loop wait on the socket
// threads' strands; a connection the loop's handlers hold keeps a strand of
// the socket threads): each lets go of its own while both still stand.
class EndpointContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  void let_go_of_handlers() { shutdown(); }
};

class TlsContexts;

struct WsServer::Impl {
  using IncomingBudget = ws_endpoint::IncomingBudget;
  using HandlingDone = ws_endpoint::HandlingDone;
  using Streams = ws_endpoint::Streams;
  using WsConnection = ws_endpoint::WsConnection;
  using HttpRequest = ws_endpoint::HttpRequest;
  using io_context = EndpointContext;
  using tcp = ws_endpoint::tcp;
  using tcp_stream = boost::beast::tcp_stream;
  using HttpResponse = ws_endpoint::HttpResponse;
  using Deadline = ws_endpoint::Deadline;
  using WsStream = ws_endpoint::WsStream;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  explicit Impl(SharedState& shared_state) : shared(shared_state) {}

  SharedState& shared;
  // Made by listen(); it outlives the loop's coroutines, whose places in
  // its queue go with them, and its threads are joined before them (~Impl).
  std::optional<WorkerPool> pool;
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  io_context io{1};
  HandlingDone handling_done{io};
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::optional<tcp::acceptor> acceptor;
  ListenOptions options;
  // The certificate and key when TLS is on (made by listen()).
  std::shared_ptr<TlsContexts> tls;
  std::function<void(int)> signal_handler;
  std::set<std::shared_ptr<WsConnection>> live;  // accepted, not yet ended
  IncomingBudget budget;
  bool stopping = false;
  // The connections' streams, from the WebSocket handshake on, each on a
  // strand of its own. Last, so that it goes first: the handlers it never
  // ran hold coroutines of the loop, which end while the loop's timers are
  // still there.
  io_context socket_io;
  std::optional<boost::asio::executor_work_guard<io_context::executor_type>> socket_work;
  std::vector<std::thread> socket_threads;

  ~Impl();

  // The listener (ws_server.cpp).
  void start_socket_threads();
  // Calls signal_handler for each SIGINT or SIGTERM until the stop.
  void wait_for_signal();
  std::optional<tcp::socket> to_socket_threads(tcp::socket socket);
  awaitable<void> accept_loop();
  awaitable<void> handle(tcp::socket socket);
  // A connection whose first bytes (in `buffer`) began a TLS handshake.
  awaitable<void> handle_tls(tcp::socket socket, boost::beast::flat_buffer buffer, Deadline deadline);

  // What becomes of a request read: an answer, then the connection closes,
  // or a WebSocket session on `path` (the target as the server goes on
  // with it). `encrypted`: it came over TLS.
  struct Verdict {
    std::optional<HttpResponse> answer;
    std::string path;
  };
  Verdict judge(HttpRequest& request, const std::string& peer_ip, bool encrypted);

  // Plain HTTP (ws_plain_http.cpp): the answers to a request without
  // upgrade, to a refused one, and to a plain one that must come over TLS.
  HttpResponse answer_plain(const HttpRequest& request, const std::string& target);
  static HttpResponse refuse(const HttpRequest& request, const AccessDecision& decision);
  static HttpResponse tls_required(const HttpRequest& request, const std::string& what);

  // The WebSocket handshake on `stream` (on the socket threads) and the
  // session on `path` that follows it.
  awaitable<void> serve_upgrade(std::unique_ptr<WsStream> stream, const HttpRequest& request, std::string path,
                                Deadline deadline);
  // The handshake (ws_session.cpp): the connection made of it, or none
  // when the handshake failed, the server is stopping or the peer left
  // first.
  awaitable<std::shared_ptr<WsConnection>> open_session(std::unique_ptr<WsStream> stream, const HttpRequest& request,
                                                        Deadline deadline);
};

}  // namespace hs
