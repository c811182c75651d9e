// The listener: the acceptor and its loop, each request's first read and
// the access policy's check, the hand-over of upgraded sockets to the
// socket threads, and the server's start and stop.
#include "server/ws_server.h"

#include "core/config.h"
#include "core/log.h"
#include "core/worker_pool.h"
#include "server/tls.h"
#include "server/ws_internal.h"
#include "server/ws_stream.h"
#include "server/ws_tls.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace hs {
namespace ws_endpoint {

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string ip = ep.address().to_string();
  // Peers on a dual-stack listener show up as ::ffff:a.b.c.d; the handheld
  // table holds plain IPv4 addresses.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    ip = net::ip::make_address_v4(net::ip::v4_mapped, ep.address().to_v6()).to_string();
  return ip;
}

namespace {

// How many threads move the connections' bytes: a quarter of the cores,
// two to four. Each of a shift's large messages moves on one of them; more
// threads only make every small message's hand-over to them slower.
std::size_t socket_thread_count() { return std::clamp<std::size_t>(default_worker_threads() / 4, 2, 4); }

WsStreamOptions stream_options(const ListenOptions& options) {
  return {options.max_message, options.connection.handshake_timeout};
}

}  // namespace
}  // namespace ws_endpoint

using namespace ws_endpoint;

WsServer::Impl::~Impl() {
  // Work under way reads its connection's message: it ends before the
  // coroutines go.
  if (pool) pool->join();
  socket_work.reset();
  socket_io.stop();
  for (std::thread& thread : socket_threads) thread.join();
  // Connections the loop's handlers or the registry still hold go after
  // the contexts: what they hold of them goes now, while they are there.
  streams->drop_all();
  // The socket threads' leftover handlers first (the loop coroutines they
  // hold end while the loop's timers are there), then the loop's (the
  // connections they hold let go of their strands while the socket
  // threads' context is there).
  socket_io.let_go_of_handlers();
  io.let_go_of_handlers();
}

void WsServer::Impl::start_socket_threads() {
  socket_work.emplace(socket_io.get_executor());
  for (std::size_t i = socket_thread_count(); i > 0; --i) socket_threads.emplace_back([this] { socket_io.run(); });
}

// The upgraded socket moves to a strand of the socket threads.
std::optional<tcp::socket> WsServer::Impl::to_socket_threads(tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(net::make_strand(socket_io));
  const auto handle = socket.release(ec);
  if (ec) return std::nullopt;
  moved.assign(local.protocol(), handle, ec);
  if (ec) {
    ::close(handle);
    return std::nullopt;
  }
  return moved;
}

awaitable<void> WsServer::Impl::accept_loop() {
  net::steady_timer pause(io);
  bool failing = false;  // since the last accept that worked
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(as_tuple);
    if (ec) {
      if (stopping || ec == net::error::operation_aborted) co_return;
      // The pending connection stays in the backlog, so an immediate
      // retry fails the same way and spins: wait for descriptors to free
      // up (peers leaving, handshakes timing out). Said once per spell.
      if (!failing) {
        failing = true;
        bool descriptors = ec.category() == net::error::get_system_category() &&
                           (ec.value() == EMFILE || ec.value() == ENFILE);
        log_as(LogKind::error, "Cannot accept connections: " + ec.message() +
                                   (descriptors ? " (out of file descriptors)" : "") + "; retrying every " +
                                   std::to_string(WS_ACCEPT_PAUSE_MS) + " ms until it works");
      }
      pause.expires_after(std::chrono::milliseconds(WS_ACCEPT_PAUSE_MS));
      co_await pause.async_wait(as_tuple);
      continue;
    }
    if (failing) {
      failing = false;
      log("Accepting connections again");
    }
    net::co_spawn(io, handle(std::move(socket)), net::detached);
  }
}

awaitable<void> WsServer::Impl::handle(tcp::socket socket) {
  // Commands and replies go one at a time: small frames must not wait
  // for the acknowledgement of the previous one.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  HttpRequest request;
  // One deadline from the accept to the end of the WebSocket handshake,
  // whatever the peer is slow at: its first bytes, TLS, the request.
  const Deadline deadline = std::chrono::steady_clock::now() + options.connection.handshake_timeout;
  stream.expires_at(deadline);
  if (tls) {
    // Told apart by the first bytes: a TLS ClientHello, or anything else
    // as a plain connection, for handhelds whose app cannot do TLS.
    auto [detect_ec, encrypted] = co_await beast::async_detect_ssl(stream, buffer, as_tuple);
    if (detect_ec || stopping) co_return;
    if (encrypted) {
      co_await handle_tls(stream.release_socket(), std::move(buffer), deadline);
      co_return;
    }
  }
  auto [ec, n] = co_await http::async_read(stream, buffer, request, as_tuple);
  if (ec || stopping) co_return;
  std::string peer_ip;
  beast::error_code peer_ec;
  if (auto peer = stream.socket().remote_endpoint(peer_ec); !peer_ec) peer_ip = endpoint_text(peer);
  Verdict verdict = judge(request, peer_ip, false);
  if (verdict.answer) {
    co_await http::async_write(stream, *verdict.answer, as_tuple);
    beast::error_code shutdown_ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, shutdown_ec);
    co_return;
  }
  std::optional<tcp::socket> moved = to_socket_threads(stream.release_socket());
  if (!moved) co_return;
  co_await serve_upgrade(plain_ws_stream(std::move(*moved), stream_options(options)), request,
                         std::move(verdict.path), deadline);
}

awaitable<void> WsServer::Impl::handle_tls(tcp::socket socket, beast::flat_buffer buffer, Deadline deadline) {
  // The handshake's and every later byte's encryption run on the socket
  // threads, as the plain connections' WebSocket streams do.
  std::optional<tcp::socket> moved = to_socket_threads(std::move(socket));
  if (!moved) co_return;
  TlsPeer peer(std::move(*moved), tls->current());
  HttpRequest request;
  const beast::error_code ec =
      co_await net::co_spawn(peer.executor(), peer.read_request(buffer, request, deadline), use_awaitable);
  if (ec || stopping) co_return;
  Verdict verdict = judge(request, peer.remote_ip(), true);
  if (verdict.answer) {
    co_await net::co_spawn(peer.executor(), peer.answer(std::move(*verdict.answer)), use_awaitable);
    co_return;
  }
  co_await serve_upgrade(tls_ws_stream(std::move(peer), stream_options(options)), request, std::move(verdict.path),
                         deadline);
}

WsServer::Impl::Verdict WsServer::Impl::judge(HttpRequest& request, const std::string& peer_ip,
                                              bool encrypted) {
  Verdict verdict;
  const bool upgrade = beast::websocket::is_upgrade(request);
  // Without the token from here on, whatever the path: routing, log lines,
  // the session, the status record. The checks alone read the request's.
  std::string path = options.access.without_token(request.target());
  // Before the access check: whether a token sent in clear was right is
  // not told in clear.
  if (!encrypted && tls) {
    const std::string what =
        !upgrade ? "status" : AccessPolicy::guards(request.target(), true) ? "api" : "handhelds";
    if (tls->settings().required(what)) {
      verdict.answer = tls_required(request, what);
      return verdict;
    }
  }
  if (AccessPolicy::guards(request.target(), upgrade)) {
    AccessDecision decision = options.access.check(peer_ip, request.target(), request[http::field::authorization]);
    if (!decision.allowed()) {
      verdict.answer = refuse(request, decision);
      return verdict;
    }
  }
  request.target(path);  // what goes on (the handshake, the status page) holds no token either
  if (!upgrade) {
    verdict.answer = answer_plain(request, path);
    return verdict;
  }
  verdict.path = std::move(path);
  return verdict;
}

awaitable<void> WsServer::Impl::serve_upgrade(std::unique_ptr<WsStream> stream, const HttpRequest& request,
                                              std::string path, Deadline deadline) {
  std::shared_ptr<WsConnection> connection = co_await open_session(std::move(stream), request, deadline);
  if (!connection) co_return;
  live.insert(connection);
  // The session reports what fails in its message loop; what fails around
  // it (its registration, its winding down) ends it here, and the accept
  // loop goes on.
  try {
    co_await run_session(*connection, path);
  } catch (const std::exception& e) {
    log("Websocket routine error", std::string(e.what()));
  }
  live.erase(connection);
}

WsServer::WsServer(SharedState& shared) : impl_(std::make_unique<Impl>(shared)) {}
WsServer::~WsServer() = default;

void WsServer::on_signal(std::function<void(int)> handler) {
  impl_->signal_handler = std::move(handler);
  impl_->wait_for_signal();
}

void WsServer::Impl::wait_for_signal() {
  signals.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (signal_handler) signal_handler(signal);
    if (!stopping) wait_for_signal();
  });
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // An unlimited hard limit cannot be the soft one; the kernel's ceiling can.
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  if (in >> ceiling && ceiling < wanted) {
    limit.rlim_cur = static_cast<rlim_t>(ceiling);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string listen_address_text(const std::string& address, unsigned short port) {
  std::string host = address.empty() ? "0.0.0.0" : address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

namespace {

// What a user can act on; the library's own text carries the header file,
// line and function that raised it.
std::string listen_failure_text(const std::string& where, const boost::system::error_code& ec) {
  if (ec == net::error::address_in_use)
    return "cannot listen on " + where + ": the address and port are in use by another program";
  if (ec == net::error::access_denied) return "cannot listen on " + where + ": permission denied for this port";
  if (ec == boost::system::errc::address_not_available)
    return "cannot listen on " + where + ": the address is not one of this computer's";
  return "cannot listen on " + where + ": " + ec.message();
}

}  // namespace

void WsServer::listen(const ListenOptions& options) {
  impl_->options = options;
  const ConnectionSettings& connection = options.connection;
  impl_->budget.limit = connection.max_incoming_bytes;
  if (options.tls) {
    impl_->tls = std::make_shared<TlsContexts>(*options.tls);
    log("TLS beside plain connections on the same port, with the certificate " + options.tls->certificate.string());
  }
  impl_->pool.emplace(options.workers, impl_->io.get_executor(), options.after_heavy_step);
  if (impl_->socket_threads.empty()) impl_->start_socket_threads();
  const std::string where = listen_address_text(connection.address, connection.port);
  tcp::endpoint endpoint;
  if (connection.address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), connection.port);
  } else {
    tcp::resolver resolver(impl_->io);
    boost::system::error_code ec;
    auto results = resolver.resolve(connection.address, std::to_string(connection.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      throw std::runtime_error("cannot listen on " + where + ": the address is not known (" + ec.message() + ")");
    endpoint = results.begin()->endpoint();
  }
  auto open = [&](const tcp::endpoint& ep) {
    tcp::acceptor acceptor(impl_->io);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    if (ep.protocol() == tcp::v6() && connection.address.empty()) acceptor.set_option(net::ip::v6_only(false));
    acceptor.bind(ep);
    acceptor.listen(net::socket_base::max_listen_connections);
    return acceptor;
  };
  try {
    try {
      impl_->acceptor.emplace(open(endpoint));
    } catch (const boost::system::system_error& e) {
      if (!connection.address.empty() || e.code() == net::error::address_in_use) throw;
      // No IPv6 on this machine: every IPv4 interface then.
      impl_->acceptor.emplace(open(tcp::endpoint(tcp::v4(), connection.port)));
    }
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(listen_failure_text(where, e.code()));
  }
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  every(std::chrono::seconds(ACCESS_REFUSAL_SUMMARY_CHECK), [this] { impl_->options.access.log_refusal_summary(); });
}

void WsServer::post(std::function<void()> task) { net::post(impl_->io, std::move(task)); }

void WsServer::every(std::chrono::milliseconds interval, std::function<void()> task) {
  auto timer = std::make_shared<net::steady_timer>(impl_->io);
  auto tick = std::make_shared<std::function<void()>>();
  // The timer holds the tick only while it waits, so stopping the loop
  // frees both.
  *tick = [this, timer, interval, task = std::move(task), weak = std::weak_ptr(tick)] {
    timer->expires_after(interval);
    timer->async_wait([this, timer, task, weak, self = weak.lock()](const boost::system::error_code& ec) {
      if (ec || impl_->stopping) return;
      task();
      if (self) (*self)();
    });
  };
  (*tick)();
}

unsigned short WsServer::port() const { return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0; }

void WsServer::run() { impl_->io.run(); }

void WsServer::request_stop() {
  net::post(impl_->io, [this] { stop(); });
}

void WsServer::stop(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  if (impl.stopping) return;
  impl.stopping = true;
  impl.options.access.log_refusal_summary(true);
  boost::system::error_code ec;
  impl.signals.cancel(ec);
  if (impl.acceptor) impl.acceptor->close(ec);
  for (const auto& connection : impl.live) net::co_spawn(impl.io, close_going_away(*connection), net::detached);
  // Give the close frames a moment to go out, then end the loop whether or
  // not every peer answered.
  net::co_spawn(
      impl.io,
      [&impl, grace]() -> awaitable<void> {
        net::steady_timer timer(impl.io);
        auto deadline = std::chrono::steady_clock::now() + grace;
        while (!impl.live.empty() && std::chrono::steady_clock::now() < deadline) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(as_tuple);
        }
        // Whoever did not answer in time is cut off, and their ends run,
        // so that nothing of theirs waits on the socket threads when the
        // loop ends.
        for (const auto& connection : impl.live) abort_session(*connection);
        for (int i = 0; i < 25 && !impl.live.empty(); ++i) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(as_tuple);
        }
        impl.io.stop();
      },
      net::detached);
}

}  // namespace hs
