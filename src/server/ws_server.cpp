#include "server/ws_server.h"

#include "core/config.h"
#include "core/log.h"
#include "core/users.h"
#include "core/worker_pool.h"
#include "server/routing.h"
#include "server/status_http.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace hs {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

// A failure that ends a connection's loop, with the text logged for it.
struct RoutineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A message is read in steps of at most this size, each counted against
// the budget once read: the budget is passed by at most one step for each
// connection that is reading at that moment.
constexpr std::size_t READ_STEP = std::size_t(1) << 20;

// Bytes of incoming messages held at once across all connections. The
// connections' readers count into it on the socket threads.
struct IncomingBudget {
  std::size_t limit = 0;  // set before the listener opens
  std::atomic<std::size_t> held = 0;
};

// One connection's share of the budget while it reads and handles one
// message; given back when it goes. Settled by the reader, let go on the
// loop once the message is handled; never both at once.
class BudgetHold {
 public:
  explicit BudgetHold(IncomingBudget& budget) : budget_(budget) {}
  ~BudgetHold() { budget_.held -= held_; }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // True when the budget is passed with this share.
  bool settle(std::size_t size) {
    const std::size_t held = budget_.held += size - held_;  // modulo: a shrinking share subtracts
    held_ = size;
    return held > budget_.limit;
  }

 private:
  IncomingBudget& budget_;
  std::size_t held_ = 0;
};

// A message at least this large is parsed on the worker pool.
constexpr std::size_t POOLED_PARSE_BYTES = 256 * 1024;
// What parsing holds for each byte of the message: the message and the
// record made from it.
constexpr std::size_t PARSE_BYTES_PER_BYTE = 2;

// Wakes the connections that wait for others' handling to be over, each
// time a handling that went through the pool ends.
class HandlingDone {
 public:
  explicit HandlingDone(net::io_context& io) : timer_(io, net::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  awaitable<void> wait() { co_await timer_.async_wait(as_tuple); }

 private:
  net::steady_timer timer_;
};

// A connection's mark while one of its messages is being handled.
class Handling {
 public:
  Handling(Connection& connection, HandlingDone& done) : connection_(connection), done_(done) {
    connection_.busy = true;
  }
  ~Handling() {
    connection_.busy = false;
    done_.notify();
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  Connection& connection_;
  HandlingDone& done_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string ip = ep.address().to_string();
  // Peers on a dual-stack listener show up as ::ffff:a.b.c.d; the handheld
  // table holds plain IPv4 addresses.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    ip = net::ip::make_address_v4(net::ip::v4_mapped, ep.address().to_v6()).to_string();
  return ip;
}

class WsConnection;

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

// A registered connection. Its state machine, queue and timers belong to
// the loop; its stream belongs to the connection's strand on the socket
// threads, where every read, write, ping and close of it runs (the loop
// hands each over and waits for it), so that the bytes of many large
// messages move on several cores at once.
class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(websocket::stream<beast::tcp_stream> ws, net::any_io_executor loop, const ListenOptions& options,
               IncomingBudget& budget, WorkerPool& pool, HandlingDone& handling_done, std::shared_ptr<Streams> streams)
      : ws_(std::in_place, std::move(ws)),
        strand_(ws_->get_executor()),
        loop_(std::move(loop)),
        timer_(std::in_place, loop_),
        options_(options),
        budget_(budget),
        pool_(pool),
        handling_done_(handling_done),
        streams_(std::move(streams)),
        hold_timer_(std::in_place, loop_) {
    auto ep = beast::get_lowest_layer(*ws_).socket().remote_endpoint();
    ip_ = endpoint_text(ep);
    port_ = ep.port();
    streams_->add(this);
  }
  ~WsConnection() override { streams_->remove(this); }
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // What belongs to the server's contexts goes before they do: the stream,
  // and the timers on the loop. Only once no socket thread runs and the
  // loop has ended; the connection may outlive the server (the registry
  // may hold it), and then holds nothing of them.
  void drop_io() {
    ws_.reset();
    timer_.reset();
    hold_timer_.reset();
  }

  void send(std::string text) override { send_then(std::move(text), nullptr); }
  void send_then(std::string text, std::function<void()> on_written) override {
    enqueue({std::make_shared<const std::string>(std::move(text))}, std::move(on_written));
  }
  void send_pieces(std::vector<SharedText> pieces) override { enqueue(std::move(pieces), nullptr); }
  void send_latest(const Session& session, std::vector<SharedText> (*build)(const json&)) override {
    if (closing_) throw std::runtime_error("Connection " + describe() + " is closed");
    if (!queue_.empty() && queue_.back().build == build) return;
    // Its size is known only once built; it never stands beside another
    // such message in the queue, so it counts for no more than one.
    queue_.push_back({{}, 0, nullptr, build, session, std::chrono::steady_clock::now()});
    start_writing();
  }
  bool is_open() const override { return !closing_ && !ended_; }
  const std::string& remote_ip() const override { return ip_; }
  unsigned short remote_port() const override { return port_; }

  // The whole life of a registered connection.
  awaitable<void> run(std::string request_path) {
    auto self = shared_from_this();
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong_seen_ = true;
    });
    Session session = register_connection(self, request_path);
    log("Connection", describe(), ip_ + ":" + std::to_string(port_), request_path, registry_preview());
    net::co_spawn(loop_, keep_alive(self), net::detached);
    std::string error;
    try {
      json welcome = welcome_message(*session);
      user_send_messsage(*this, welcome);
      co_await message_loop(self, request_path);
    } catch (const std::exception& e) {
      error = e.what();
      log("Websocket routine error", error);
      console_line("Websocket routine error:  " + printable(e.what()));
    }
    connection_ending(*this, *session, error);
    unregister(*this);
    timer_->cancel();
    co_await close(close_code_);
  }

  // Close frame with `code`, then the socket; also used at shutdown.
  awaitable<void> close(websocket::close_code code) {
    auto self = shared_from_this();
    if (close_started_) co_return;
    close_started_ = true;
    closing_ = true;
    hold_timer_->cancel();
    co_await net::co_spawn(strand_, close_socket(self, code), use_awaitable);
    ended_ = true;
  }

  void abort() {
    hold_timer_->cancel();
    closing_ = true;
    aborted_ = true;
    ended_ = true;
    net::post(strand_, [self = shared_from_this()] { beast::get_lowest_layer(*self->ws_).close(); });
  }

 private:
  awaitable<void> message_loop(std::shared_ptr<WsConnection> self, const std::string& request_path) {
    for (;;) {
      bool large = false;
      {
        beast::flat_buffer buffer;
        BudgetHold hold(budget_);  // until the message has been handled
        ReadOutcome got = co_await net::co_spawn(strand_, read_socket(self, buffer, hold), use_awaitable);
        if (got.ec && !read_failed(got)) co_return;
        if (got.over_budget) refuse_for_budget();
        if (!got.text) throw RoutineError("binary frame received; only JSON text messages are accepted");
        // The loop serves others meanwhile; this connection's next message
        // waits until the handling of this one is over.
        Handling handling(*this, handling_done_);
        json record;
        large = buffer.size() >= POOLED_PARSE_BYTES;
        if (large)
          co_await run_on_pool(pool_, PARSE_BYTES_PER_BYTE * buffer.size(), [&record, &buffer] { record = parse_message(buffer); });
        else
          record = parse_message(buffer);
        log_as(LogKind::debug, "Got websocket request on path " + request_path + ": " + record_preview(record));
        co_await wait_for_touched(request_path, record);
        std::optional<HeavyStep> step = route_message(self, request_path, record);
        if (step) {
          co_await run_on_pool(pool_, step->bytes, std::move(step->work));
          step->finish();
        }
      }
      // A database-sized message's buffer grew on this thread and its
      // record, parsed on a worker, ended here: without this the loop's
      // allocator would keep what they took into the next steps.
      if (large && options_.after_heavy_step) options_.after_heavy_step();
    }
  }

  // A request that would change other connections' session records waits
  // until their handling is over: they read their records across a heavy
  // step, and their exchanges must see the request before or after a
  // message, never inside one.
  awaitable<void> wait_for_touched(const std::string& request_path, const json& record) {
    for (;;) {
      std::vector<ConnectionPtr> touched = connections_touched(request_path, record);
      if (std::none_of(touched.begin(), touched.end(), [&](const ConnectionPtr& c) { return c.get() != this && c->busy; }))
        co_return;
      co_await handling_done_.wait();
    }
  }

  // What the reader found of one message.
  struct ReadOutcome {
    beast::error_code ec;
    websocket::close_reason reason;  // the peer's, when it closed
    bool over_budget = false;
    bool text = false;
  };

  // Reads one whole message into `buffer`, its bytes held against the
  // budget shared by every connection as they arrive; on the strand. The
  // message whose bytes pass the budget is refused with close code 1009, as
  // one above the size limit is; the connections within it go on. (Waiting
  // for room instead could leave every reader waiting on the others, each
  // holding part of a message.)
  static awaitable<ReadOutcome> read_socket(std::shared_ptr<WsConnection> self, beast::flat_buffer& buffer,
                                            BudgetHold& hold) {
    auto& ws = *self->ws_;
    ReadOutcome got;
    for (;;) {
      auto [ec, n] = co_await ws.async_read_some(buffer, READ_STEP, as_tuple);
      self->bytes_in += n;
      const bool over = hold.settle(buffer.size());
      if (ec) {
        got.ec = ec;
        if (ec == websocket::error::closed) got.reason = ws.reason();
        co_return got;
      }
      if (over) {
        got.over_budget = true;
        co_return got;
      }
      if (ws.is_message_done()) {
        got.text = ws.got_text();
        co_return got;
      }
      self->make_room_for_frame(buffer);
    }
  }

  static awaitable<void> close_socket(std::shared_ptr<WsConnection> self, websocket::close_code code) {
    auto& ws = *self->ws_;
    if (ws.is_open()) {
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
      co_await ws.async_close(code, as_tuple);
    }
    // Half-close and drain what the peer still sends, so that the close
    // frame is not lost to a reset from unread data (a refused oversized
    // message leaves most of it unread).
    auto& stream = beast::get_lowest_layer(ws);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!self->aborted_) {
      char sink[16384];
      stream.expires_after(std::chrono::seconds(1));
      for (;;) {
        auto [read_ec, n] = co_await stream.async_read_some(net::buffer(sink), as_tuple);
        if (read_ec) break;
      }
    }
    stream.close();
  }

  static awaitable<std::tuple<beast::error_code, std::size_t>> write_socket(std::shared_ptr<WsConnection> self,
                                                                            const std::vector<net::const_buffer>& buffers) {
    self->ws_->text(true);
    co_return co_await self->ws_->async_write(buffers, as_tuple);
  }

  static awaitable<std::tuple<beast::error_code>> ping_socket(std::shared_ptr<WsConnection> self) {
    co_return co_await self->ws_->async_ping({}, as_tuple);
  }

  // The rest of a large last frame gets its room at once (and the parser's
  // padding past it): grown a read at a time, the buffer of a
  // database-sized message would be copied at each doubling and touch
  // twice its memory. Only as far as the budget still has room: it judges
  // the bytes that arrived, and a message that would pass it grows as ever
  // until its bytes do. On the strand.
  void make_room_for_frame(beast::flat_buffer& buffer) {
    const std::size_t rest = ws_->read_size_hint(READ_STEP);
    if (rest <= READ_STEP || buffer.capacity() - buffer.size() >= rest + JSON_PARSE_PADDING) return;
    if (budget_.held + rest > budget_.limit) return;
    buffer.reserve(buffer.size() + rest + JSON_PARSE_PADDING);
  }

  [[noreturn]] void refuse_for_budget() {
    close_code_ = websocket::close_code::too_big;
    throw RoutineError("message refused: incoming messages would hold more than " + std::to_string(budget_.limit) +
                       " bytes across connections (server.connection.max_incoming_bytes; close code 1009)");
  }

  // What a failed read means: false when the loop ends quietly, otherwise
  // it throws the error the loop ends with.
  bool read_failed(const ReadOutcome& got) {
    ended_ = true;
    const beast::error_code& ec = got.ec;
    if (dropped_) throw RoutineError(dropped_reason_);
    if (ec == websocket::error::closed) {
      auto code = got.reason.code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) return false;
      throw RoutineError("received " + std::to_string(code) + " (" + std::string(got.reason.reason.c_str()) + ")");
    }
    if (close_started_) return false;  // our own close (shutdown) ended the read
    if (timed_out_) throw RoutineError("keepalive ping timeout; no close frame received");
    if (ec == websocket::error::message_too_big) throw RoutineError("message too big (close code 1009)");
    throw RoutineError(ec.message() + "; no close frame received");
  }

  // Queues one message. A peer that does not read would make its queue
  // grow without end: once it holds more than one message and would pass
  // max_queued_bytes, the peer is dropped (its socket closed, as nothing
  // more can be written to it) and this message is left out.
  void enqueue(std::vector<SharedText> pieces, std::function<void()> on_written) {
    if (closing_) throw std::runtime_error("Connection " + describe() + " is closed");
    std::size_t size = 0;
    for (const SharedText& piece : pieces) size += piece->size();
    if (queued_bytes_ > 0 && queued_bytes_ + size > options_.max_queued_bytes) {
      dropped_ = true;
      dropped_reason_ = std::to_string(queued_bytes_ + size) + " bytes would wait to be sent, more than " +
                        std::to_string(options_.max_queued_bytes) +
                        " (server.connection.max_queued_bytes): the peer does not read";
      log_as(LogKind::warning, "Dropping connection " + describe() + ": " + dropped_reason_);
      queue_.clear();
      queued_bytes_ = 0;
      abort();
      return;
    }
    queued_bytes_ += size;
    queue_.push_back({std::move(pieces), size, std::move(on_written), nullptr, nullptr, {}});
    // A count held back goes out now, ahead of this message.
    if (writing_) hold_timer_->cancel();
    start_writing();
  }

  void start_writing() {
    if (writing_) return;
    writing_ = true;
    net::co_spawn(loop_, write_queue(shared_from_this()), net::detached);
  }

  static json parse_message(beast::flat_buffer& buffer) {
    auto data = buffer.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    // The buffer usually has spare room past the message, which saves the
    // parser a copy of a database-sized message.
    std::size_t capacity = buffer.capacity();
    json record;
    try {
      record = parse_json_padded(text, capacity, [&] {
        buffer.clear();
        buffer.shrink_to_fit();
      });
    } catch (const JsonError& e) {
      throw RoutineError(std::string("message is not JSON: ") + e.what());
    }
    if (!record.is_object()) throw RoutineError("message is not a JSON object");
    return record;
  }

  static awaitable<void> write_queue(std::shared_ptr<WsConnection> self) {
    while (!self->queue_.empty() && !self->close_started_) {
      // A count alone in the queue waits a moment for the next one to
      // replace it: a burst of connects then costs each peer a few
      // messages, not one per connect. Whatever is queued behind it, or
      // the end of the wait, sends it.
      if (self->queue_.size() == 1 && self->queue_.front().build) {
        auto due = self->queue_.front().queued_at + count_hold();
        if (std::chrono::steady_clock::now() < due) {
          self->hold_timer_->expires_at(due);
          co_await self->hold_timer_->async_wait(as_tuple);
          continue;
        }
      }
      Outgoing item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (item.build) {
        item.pieces = item.build(*item.session);
        for (const SharedText& piece : item.pieces) item.size += piece->size();
        self->queued_bytes_ += item.size;
      }
      std::vector<net::const_buffer> buffers;
      buffers.reserve(item.pieces.size());
      for (const SharedText& piece : item.pieces) buffers.push_back(net::buffer(*piece));
      auto [ec, n] = co_await net::co_spawn(self->strand_, write_socket(self, buffers), use_awaitable);
      if (ec) {
        // The reader sees the socket go and ends the loop with the error.
        self->queue_.clear();
        self->queued_bytes_ = 0;
        self->abort();
        break;
      }
      self->bytes_out += n;
      self->queued_bytes_ -= std::min(self->queued_bytes_, item.size);
      if (item.on_written) item.on_written();
    }
    self->writing_ = false;
  }

  static std::chrono::microseconds count_hold() {
    using std::chrono::microseconds, std::chrono::milliseconds;
    microseconds grown(static_cast<microseconds::rep>(USERS.size()) * WS_COUNT_HOLD_PER_PEER_US);
    return std::clamp<microseconds>(grown, milliseconds(WS_COUNT_HOLD_MS), milliseconds(WS_COUNT_HOLD_MAX_MS));
  }

  static awaitable<void> keep_alive(std::shared_ptr<WsConnection> self) {
    for (;;) {
      self->timer_->expires_after(self->options_.ping_interval);
      auto [ec] = co_await self->timer_->async_wait(as_tuple);
      if (ec || self->closing_) co_return;
      self->pong_seen_ = false;
      auto [ping_ec] = co_await net::co_spawn(self->strand_, ping_socket(self), use_awaitable);
      if (ping_ec || self->closing_) co_return;
      if (!self->options_.ping_timeout) continue;
      self->timer_->expires_after(*self->options_.ping_timeout);
      auto [wait_ec] = co_await self->timer_->async_wait(as_tuple);
      if (wait_ec || self->closing_) co_return;
      if (!self->pong_seen_) {
        self->timed_out_ = true;
        self->abort();
        co_return;
      }
    }
  }

  std::optional<websocket::stream<beast::tcp_stream>> ws_;  // empty only at the server's end
  net::any_io_executor strand_;  // the stream's
  net::any_io_executor loop_;
  std::optional<net::steady_timer> timer_;  // empty only at the server's end
  const ListenOptions& options_;
  IncomingBudget& budget_;
  WorkerPool& pool_;
  HandlingDone& handling_done_;
  std::shared_ptr<Streams> streams_;
  std::string ip_;
  unsigned short port_ = 0;
  struct Outgoing {
    std::vector<SharedText> pieces;
    std::size_t size = 0;
    std::function<void()> on_written;
    // A count, made when it goes out; it was first asked for at queued_at.
    std::vector<SharedText> (*build)(const json&) = nullptr;
    Session session;
    std::chrono::steady_clock::time_point queued_at;
  };
  std::optional<net::steady_timer> hold_timer_;  // empty only at the server's end
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;  // in the queue and in the write under way
  bool writing_ = false;
  bool dropped_ = false;  // for a queue past its limit
  std::string dropped_reason_;
  websocket::close_code close_code_ = websocket::close_code::normal;
  bool closing_ = false;
  bool close_started_ = false;
  bool ended_ = false;  // the stream failed, was closed or given up
  std::atomic<bool> pong_seen_ = false;  // set on the strand
  bool timed_out_ = false;
  std::atomic<bool> aborted_ = false;  // read on the strand
};

void Streams::drop_all() {
  std::lock_guard lock(mutex_);
  for (WsConnection* connection : set_) connection->drop_io();
}

// How many threads move the connections' bytes: a quarter of the cores,
// two to four. Each of a shift's large messages moves on one of them; more
// threads only make every small message's hand-over to them slower.
std::size_t socket_thread_count() { return std::clamp<std::size_t>(default_worker_threads() / 4, 2, 4); }

}  // namespace

struct WsServer::Impl {
  // Made by listen(); it outlives the loop's coroutines, whose places in
  // its queue go with them, and its threads are joined before them (~Impl).
  std::optional<WorkerPool> pool;
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  net::io_context io{1};
  HandlingDone handling_done{io};
  net::signal_set signals{io, SIGINT, SIGTERM};
  std::optional<tcp::acceptor> acceptor;
  ListenOptions options;
  std::function<void(int)> signal_handler;
  std::set<std::shared_ptr<WsConnection>> live;  // accepted, not yet ended
  IncomingBudget budget;
  bool stopping = false;
  // The connections' streams, from the WebSocket handshake on, each on a
  // strand of its own. Last, so that it goes first: the handlers it never
  // ran hold coroutines of the loop, which end while the loop's timers are
  // still there.
  net::io_context socket_io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> socket_work;
  std::vector<std::thread> socket_threads;

  ~Impl() {
    // Work under way reads its connection's message: it ends before the
    // coroutines go.
    if (pool) pool->join();
    socket_work.reset();
    socket_io.stop();
    for (std::thread& thread : socket_threads) thread.join();
    // Connections the loop's handlers or the registry still hold go after
    // the contexts: what they hold of them goes now, while they are there.
    streams->drop_all();
  }

  void start_socket_threads() {
    socket_work.emplace(socket_io.get_executor());
    for (std::size_t i = socket_thread_count(); i > 0; --i) socket_threads.emplace_back([this] { socket_io.run(); });
  }

  // The upgraded socket moves to a strand of the socket threads.
  std::optional<tcp::socket> to_socket_threads(tcp::socket socket) {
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

  static awaitable<beast::error_code> accept_on_socket(websocket::stream<beast::tcp_stream>& ws,
                                                       const http::request<http::string_body>& request) {
    auto [ec] = co_await ws.async_accept(request, as_tuple);
    co_return ec;
  }

  awaitable<void> accept_loop() {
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

  // A request without upgrade: the status page when it is on, otherwise
  // what a WebSocket server says to a plain request. Either way the
  // connection closes after the answer.
  awaitable<void> answer_plain(beast::tcp_stream& stream, const http::request<http::string_body>& request,
                               const std::string& target) {
    boost::system::error_code ec;
    const unsigned short port = acceptor ? acceptor->local_endpoint(ec).port() : options.port;
    StatusRequest status_request{std::string(request.method_string()), target,
                                 listen_address_text(options.address, ec ? options.port : port),
                                 options.access.describe()};
    std::optional<HttpReply> reply = serve_status_request(status_request);
    http::response<http::string_body> res;
    res.version(request.version());
    res.keep_alive(false);
    if (!reply) {
      res.result(http::status::upgrade_required);
      res.set(http::field::upgrade, "websocket");
      res.body() = "Failed to open a WebSocket connection.\n";
      res.prepare_payload();
    } else {
      res.result(static_cast<http::status>(reply->status));
      res.set(http::field::server, "handheld-server");
      for (const auto& [name, value] : reply->headers) res.set(name, value);
      if (request.method() == http::verb::head) {
        res.content_length(reply->body.size());
      } else {
        res.body() = std::move(reply->body);
        res.prepare_payload();
      }
    }
    co_await http::async_write(stream, res, as_tuple);
  }

  // 403 for an address the policy refuses, 401 (asking for a bearer token)
  // for a missing or wrong token; the connection then closes.
  static awaitable<void> refuse(beast::tcp_stream& stream, const http::request<http::string_body>& request,
                                const AccessDecision& decision) {
    const bool address = decision.outcome == AccessDecision::Outcome::address_refused;
    http::response<http::string_body> res{address ? http::status::forbidden : http::status::unauthorized,
                                          request.version()};
    res.set(http::field::connection, "close");
    if (!address) res.set(http::field::www_authenticate, "Bearer");
    res.body() = address ? "Not allowed from this address.\n" : "A valid token is required.\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, as_tuple);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  awaitable<void> handle(tcp::socket socket) {
    // Commands and replies go one at a time: small frames must not wait
    // for the acknowledgement of the previous one.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buffer, request, as_tuple);
    if (ec || stopping) co_return;
    const bool upgrade = websocket::is_upgrade(request);
    std::string path(request.target());
    if (AccessPolicy::guards(path, upgrade)) {
      std::string peer_ip;
      beast::error_code peer_ec;
      if (auto peer = stream.socket().remote_endpoint(peer_ec); !peer_ec) peer_ip = endpoint_text(peer);
      AccessDecision decision = options.access.check(peer_ip, path, request[http::field::authorization]);
      if (!decision.allowed()) {
        co_await refuse(stream, request, decision);
        co_return;
      }
      // Without the token from here on: routing, log lines, the session.
      path = std::move(decision.target);
    }
    if (!upgrade) {
      co_await answer_plain(stream, request, path);
      co_return;
    }
    std::optional<tcp::socket> moved = to_socket_threads(stream.release_socket());
    if (!moved) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(*moved));
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "handheld-server"); }));
    ws.read_message_max(options.max_message);
    ws.auto_fragment(false);
    const beast::error_code accept_ec = co_await net::co_spawn(ws.get_executor(), accept_on_socket(ws, request), use_awaitable);
    if (accept_ec || stopping) co_return;
    std::shared_ptr<WsConnection> connection;
    try {
      connection =
          std::make_shared<WsConnection>(std::move(ws), io.get_executor(), options, budget, *pool, handling_done, streams);
    } catch (const std::exception&) {
      co_return;  // the peer left before we could read its address
    }
    live.insert(connection);
    try {
      co_await connection->run(path);
    } catch (const std::exception& e) {
      log("Websocket routine error", std::string(e.what()));
    }
    live.erase(connection);
  }
};

WsServer::WsServer() : impl_(std::make_unique<Impl>()) {}
WsServer::~WsServer() = default;

void WsServer::on_signal(std::function<void(int)> handler) {
  impl_->signal_handler = std::move(handler);
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [this, arm] {
    impl_->signals.async_wait([this, arm](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (impl_->signal_handler) impl_->signal_handler(signal);
      if (!impl_->stopping) (*arm)();
    });
  };
  (*arm)();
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
  impl_->budget.limit = options.max_incoming_bytes;
  WorkerLimits workers;
  workers.threads = options.worker_threads ? options.worker_threads : default_worker_threads();
  workers.steps = options.worker_steps ? options.worker_steps : workers.threads;
  workers.bytes = options.worker_bytes ? options.worker_bytes : default_worker_bytes();
  impl_->pool.emplace(workers, impl_->io.get_executor(), options.after_heavy_step);
  if (impl_->socket_threads.empty()) impl_->start_socket_threads();
  const std::string where = listen_address_text(options.address, options.port);
  tcp::endpoint endpoint;
  if (options.address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), options.port);
  } else {
    tcp::resolver resolver(impl_->io);
    boost::system::error_code ec;
    auto results = resolver.resolve(options.address, std::to_string(options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      throw std::runtime_error("cannot listen on " + where + ": the address is not known (" + ec.message() + ")");
    endpoint = results.begin()->endpoint();
  }
  auto open = [&](const tcp::endpoint& ep) {
    tcp::acceptor acceptor(impl_->io);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    if (ep.protocol() == tcp::v6() && options.address.empty()) acceptor.set_option(net::ip::v6_only(false));
    acceptor.bind(ep);
    acceptor.listen(net::socket_base::max_listen_connections);
    return acceptor;
  };
  try {
    try {
      impl_->acceptor.emplace(open(endpoint));
    } catch (const boost::system::system_error& e) {
      if (!options.address.empty() || e.code() == net::error::address_in_use) throw;
      // No IPv6 on this machine: every IPv4 interface then.
      impl_->acceptor.emplace(open(tcp::endpoint(tcp::v4(), options.port)));
    }
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(listen_failure_text(where, e.code()));
  }
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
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
  boost::system::error_code ec;
  impl.signals.cancel(ec);
  if (impl.acceptor) impl.acceptor->close(ec);
  for (const auto& connection : impl.live)
    net::co_spawn(impl.io, connection->close(websocket::close_code::going_away), net::detached);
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
        for (const auto& connection : impl.live) connection->abort();
        for (int i = 0; i < 25 && !impl.live.empty(); ++i) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(as_tuple);
        }
        impl.io.stop();
      },
      net::detached);
}

}  // namespace hs
