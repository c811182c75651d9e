// The registry of open connections (USERS) with each connection's session
// record, the envelope every outgoing message travels in, and the
// connection-count broadcast. Event-loop thread only.
#pragma once

#include "core/clock.h"
#include "core/json_text.h"

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

// Bytes of an outgoing message that several messages may share (the
// fixed parts of a broadcast): never changed once built.
using SharedText = std::shared_ptr<const std::string>;

// What the status page and the exchange history know of one connection's
// exchange, noted by the exchange as it goes. Plain data; event-loop thread
// only.
struct ExchangeWatch {
  bool running = false;
  LocalTime started{};
  std::chrono::steady_clock::time_point started_steady{};
  // The connection's byte counts when it started.
  std::uint64_t bytes_in_at_start = 0;
  std::uint64_t bytes_out_at_start = 0;
  // The step the exchange was last seen at, and since when.
  std::string step;
  std::chrono::steady_clock::time_point step_since{};
  // Set once its synchronisation has run.
  bool synced = false;
  std::size_t documents_out = 0;
  std::size_t documents_in = 0;
  std::string refusal;  // why the synchronisation refused the device, if it did
  // The documents out and in as the history lists them, where the
  // documents out went, and the outbox entry that kept them.
  json listed_out = json::array();
  json listed_in = json::array();
  std::string went;
  std::string entry;
};

// A peer connection as the registry sees it; the WebSocket endpoint
// implements it. send() queues one text message and returns: messages go
// out whole, in the order queued, never interleaved. It throws when the
// connection is already closed or closing.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void send(std::string text) = 0;
  // As send(); `on_written` runs on the event loop once the whole text has
  // gone to the socket, and never when the connection fails first. What
  // may be forgotten only once the peer has it waits for that. A connection
  // that cannot tell runs it at once.
  virtual void send_then(std::string text, std::function<void()> on_written);
  // As send(), for one message made of `pieces` in order; the pieces are
  // held, not copied, until the message has gone out.
  virtual void send_pieces(std::vector<SharedText> pieces);
  // For a message of which only the newest matters (the count broadcast),
  // made by `build` from `session` when it goes out: while such a message
  // waits unsent at the end of the queue, a new one adds nothing, so a peer
  // gets the newest count rather than every count of a burst. The endpoint
  // may hold it back a moment for that. Otherwise as send().
  virtual void send_latest(const std::shared_ptr<json>& session, std::vector<SharedText> (*build)(const json& session));
  virtual bool is_open() const = 0;
  virtual const std::string& remote_ip() const = 0;
  virtual unsigned short remote_port() const = 0;
  // One-line description for log lines.
  virtual std::string describe() const;

  // Working data the exchange keeps for this connection beside the session
  // record (which travels to the device in every command, so large or
  // private things stay here). Event-loop thread only.
  std::any exchange_state;

  // For the status page and the exchange history; event-loop thread only.
  const LocalTime connected_at = local_now();
  // Bytes of message payload read from and written to the peer, counted
  // by the endpoint as they pass, on the threads that move the bytes (so
  // these two may be read from any thread).
  std::atomic<std::uint64_t> bytes_in = 0;
  std::atomic<std::uint64_t> bytes_out = 0;
  ExchangeWatch watch;

  // True while one of its messages is being handled across a wait (its
  // heavy step on the worker pool): a request on another connection that
  // would change this session record waits until it is over, as if the
  // message had been handled at once. Event-loop thread only.
  bool busy = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;
// Session records are shared: the exchange keeps working on the record of a
// connection while the registry holds it.
using Session = std::shared_ptr<json>;

struct User {
  ConnectionPtr connection;
  Session session;
};

// Every registered connection, in order of registration.
extern std::vector<User> USERS;

// The session record of a registered connection, or nullptr.
Session find_session(const Connection& connection);
// The registered connection whose session `id` is `session_id`, or nullptr.
ConnectionPtr find_connection_by_session_id(std::string_view session_id);

// The device a session stands for: its identified entry's id, else the id
// in its path; "" when neither is known.
std::string session_device(const json& session);

// Splits a request path into the session's `path` and `deviceId` members.
struct PathParts {
  std::string path;
  json device_id;  // text or null
};
PathParts split_request_path(std::string_view request_path);

// Registers the connection under a new session record {id, deviceId, path}
// and broadcasts the count. (`register` itself is a C++ keyword.)
Session register_connection(const ConnectionPtr& connection, std::string_view request_path);
void unregister(const Connection& connection);
// {"action": "users", "session": ..., "count": N} to every registered
// connection; a send that fails is ignored.
void notify_users();

// The envelope (the triple "s" of its name is the system's own spelling,
// kept on purpose): sets `keep_conn` in the record (added last, or replaced
// where it is), logs it at debug level and queues the JSON text. A failing
// send fails for the caller.
void user_send_messsage(Connection& connection, json& record, bool keep_conn = true);
// The same; `on_written` runs once the text has gone out (Connection::send_then).
void user_send_messsage(Connection& connection, json& record, bool keep_conn, std::function<void()> on_written);

// The envelope for a message already in its wire form (`keep_conn`
// written in by its builder): logs its head at debug level and queues it.
void user_send_text(Connection& connection, std::string text);

// The welcome status message (message_id 1) for a session.
json welcome_message(const json& session);

// "{first 500 characters of the record's text}..." for debug lines.
std::string record_preview(const json& record);

// The registry's session records as one list for a log line, cut after
// LOG_REGISTRY_PREVIEW characters and then followed by "... ({N} connections)":
// its cost does not grow with the number of connections.
std::string registry_preview();

}  // namespace hs
