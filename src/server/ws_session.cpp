// The WebSocket session: the stream made ready for the handshake, then a
// registered connection's whole life (its messages, its queue of sends, its
// pings and its close), the same for a plain stream and one over TLS:
// Beast's WebSocket code for each is in its own translation unit
// (ws_stream.h).
#include "core/config.h"
#include "core/log.h"
#include "core/region_pages.h"
#include "core/users.h"
#include "core/worker_pool.h"
#include "server/routing.h"
#include "server/ws_internal.h"
#include "server/ws_stream.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <tuple>
#include <vector>

namespace hs {
namespace ws_endpoint {
namespace websocket = beast::websocket;
namespace {

// A failure that ends a connection's loop, with the text logged for it.
struct RoutineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A message is read in steps of at most this size, each counted against
// the budget once read: the budget is passed by at most one step for each
// connection that is reading at that moment.
constexpr std::size_t READ_STEP = std::size_t(1) << 20;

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

}  // namespace

// A registered connection. Its state machine, queue and timers belong to
// the loop; its stream belongs to the connection's strand on the socket
// threads, where every read, write, ping and close of it runs (the loop
// hands each over and waits for it), so that the bytes of many large
// messages move on several cores at once.
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(std::unique_ptr<WsStream> ws, const tcp::endpoint& peer, net::any_io_executor loop,
               SharedState& shared, const ListenOptions& options, IncomingBudget& budget, WorkerPool& pool,
               HandlingDone& handling_done, std::shared_ptr<Streams> streams)
      : shared_(shared),
        ws_(std::move(ws)),
        strand_(ws_->executor()),
        loop_(std::move(loop)),
        timer_(std::in_place, loop_),
        options_(options),
        budget_(budget),
        pool_(pool),
        handling_done_(handling_done),
        streams_(std::move(streams)),
        hold_timer_(std::in_place, loop_) {
    ip_ = endpoint_text(peer);
    port_ = peer.port();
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
    if (closing()) throw std::runtime_error("Connection " + describe() + " is closed");
    if (!queue_.empty() && queue_.back().build == build) return;
    // Its size is known only once built; it never stands beside another
    // such message in the queue, so it counts for no more than one.
    queue_.push_back({{}, 0, nullptr, build, session, std::chrono::steady_clock::now()});
    start_writing();
  }
  bool is_open() const override { return state_ == State::open; }
  const std::string& remote_ip() const override { return ip_; }
  unsigned short remote_port() const override { return port_; }

  // The whole life of a registered connection.
  awaitable<void> run(std::string request_path) {
    auto self = shared_from_this();
    ws_->on_pong([this] { pong_seen_ = true; });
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
    connection_ending(shared_, *this, *session, error);
    unregister(*this);
    timer_->cancel();
    co_await close(close_code_);
  }

  // Close frame with `code`, then the socket; also used at shutdown.
  awaitable<void> close(websocket::close_code code) {
    auto self = shared_from_this();
    if (close_started()) co_return;
    state_ = closing() ? State::closing_cut_off : State::closing;
    hold_timer_->cancel();
    co_await net::co_spawn(strand_, close_socket(self, code), use_awaitable);
    state_ = State::closed;
  }

  void abort() { cut_off(State::cut_off); }

 private:
  // Where the connection is in its life. It only ever moves down the list
  // (a cut-off while our close is under way turns it into the close without
  // draining). Set on the loop; the close reads it on the strand.
  enum class State {
    open,
    read_ended,       // the stream ended or failed under the reader; what
                      // is sent while the loop winds down still queues
    cut_off,          // given up: the socket closed under it, nothing more sent
    timed_out,        // cut off for a ping that went without its pong
    closing,          // our close frame, then the peer's last bytes drained
    closing_cut_off,  // our close, cut off before or meanwhile: not drained
    closed,           // our close is over
  };

  // Nothing more is sent: our close or a cut-off has begun.
  bool closing() const { return state_ >= State::cut_off; }
  bool close_started() const { return state_ >= State::closing; }

  // `why` is cut_off or timed_out; the socket closes on the strand.
  void cut_off(State why) {
    hold_timer_->cancel();
    const State now = state_;
    if (now < State::closing)
      state_ = std::max(now, why);
    else if (now == State::closing)
      state_ = State::closing_cut_off;
    net::post(strand_, [self = shared_from_this()] { self->ws_->tcp().close(); });
  }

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
        std::optional<HeavyStep> step = route_message(shared_, self, request_path, record);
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
    WsStream& ws = *self->ws_;
    ReadOutcome got;
    for (;;) {
      auto [ec, n] = co_await ws.read_some(buffer, READ_STEP);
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
    WsStream& ws = *self->ws_;
    if (ws.is_open()) {
      ws.tcp().expires_after(std::chrono::seconds(5));
      co_await ws.close(code);
    }
    // Half-close and drain what the peer still sends, so that the close
    // frame is not lost to a reset from unread data (a refused oversized
    // message leaves most of it unread).
    beast::tcp_stream& stream = ws.tcp();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (self->state_ == State::closing) {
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
    co_return co_await self->ws_->write_text(buffers);
  }

  static awaitable<std::tuple<beast::error_code>> ping_socket(std::shared_ptr<WsConnection> self) {
    co_return co_await self->ws_->ping();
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
    if (state_ == State::open) state_ = State::read_ended;
    const beast::error_code& ec = got.ec;
    if (!dropped_reason_.empty()) throw RoutineError(dropped_reason_);
    if (ec == websocket::error::closed) {
      auto code = got.reason.code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) return false;
      throw RoutineError("received " + std::to_string(code) + " (" + std::string(got.reason.reason.c_str()) + ")");
    }
    if (close_started()) return false;  // our own close (shutdown) ended the read
    if (state_ == State::timed_out) throw RoutineError("keepalive ping timeout; no close frame received");
    if (ec == websocket::error::message_too_big) throw RoutineError("message too big (close code 1009)");
    throw RoutineError(ec.message() + "; no close frame received");
  }

  // Queues one message. A peer that does not read would make its queue
  // grow without end: once it holds more than one message and would pass
  // max_queued_bytes, the peer is dropped (its socket closed, as nothing
  // more can be written to it) and this message is left out.
  void enqueue(std::vector<SharedText> pieces, std::function<void()> on_written) {
    if (closing()) throw std::runtime_error("Connection " + describe() + " is closed");
    std::size_t size = 0;
    for (const SharedText& piece : pieces) size += piece->size();
    if (queued_bytes_ > 0 && queued_bytes_ + size > options_.connection.max_queued_bytes) {
      dropped_reason_ = std::to_string(queued_bytes_ + size) + " bytes would wait to be sent, more than " +
                        std::to_string(options_.connection.max_queued_bytes) +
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
        give_back_in_parts(const_cast<char*>(text.data()), text.size());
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
    while (!self->queue_.empty() && !self->close_started()) {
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
      if (ec || self->closing()) co_return;
      self->pong_seen_ = false;
      auto [ping_ec] = co_await net::co_spawn(self->strand_, ping_socket(self), use_awaitable);
      if (ping_ec || self->closing()) co_return;
      if (!self->options_.connection.ping_timeout) continue;
      self->timer_->expires_after(*self->options_.connection.ping_timeout);
      auto [wait_ec] = co_await self->timer_->async_wait(as_tuple);
      if (wait_ec || self->closing()) co_return;
      if (!self->pong_seen_) {
        self->cut_off(State::timed_out);
        co_return;
      }
    }
  }

  SharedState& shared_;
  std::unique_ptr<WsStream> ws_;  // empty only at the server's end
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
  // The writer runs (write_queue), whatever the state: it ends by itself
  // once the queue is empty or our close has begun.
  bool writing_ = false;
  // For a queue past its limit: why the peer was dropped; empty while it
  // was not. It ends the loop whatever else ended the read.
  std::string dropped_reason_;
  websocket::close_code close_code_ = websocket::close_code::normal;
  std::atomic<State> state_ = State::open;
  // Since the last ping, whatever the state. Set on the strand.
  std::atomic<bool> pong_seen_ = false;
};

void HandlingDone::notify() { timer_.cancel(); }

awaitable<void> HandlingDone::wait() { co_await timer_.async_wait(as_tuple); }

void Streams::drop_all() {
  std::lock_guard lock(mutex_);
  for (WsConnection* connection : set_) connection->drop_io();
}

awaitable<void> run_session(WsConnection& connection, std::string request_path) {
  return connection.run(std::move(request_path));
}

awaitable<void> close_going_away(WsConnection& connection) {
  return connection.close(websocket::close_code::going_away);
}

void abort_session(WsConnection& connection) { connection.abort(); }

}  // namespace ws_endpoint

using namespace ws_endpoint;

awaitable<std::shared_ptr<WsConnection>> WsServer::Impl::open_session(std::unique_ptr<WsStream> stream,
                                                                      const HttpRequest& request, Deadline deadline) {
  WsStream& ws = *stream;
  ws.tcp().expires_at(deadline);
  const beast::error_code accept_ec = co_await net::co_spawn(ws.executor(), ws.accept(request), use_awaitable);
  if (accept_ec || stopping) co_return nullptr;
  ws.tcp().expires_never();
  beast::error_code peer_ec;
  const tcp::endpoint peer = ws.tcp().socket().remote_endpoint(peer_ec);
  if (peer_ec) co_return nullptr;  // the peer left before we could read its address
  co_return std::make_shared<WsConnection>(std::move(stream), peer, io.get_executor(), shared, options, budget, *pool,
                                           handling_done, streams);
}

}  // namespace hs
