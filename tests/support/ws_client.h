// A WebSocket client for tests: connects to the server on loopback, in
// clear or over TLS, sends and receives whole text messages with
// deadlines, and reports how the server closed the connection. One thread;
// not shared.
#pragma once

#include "core/json_text.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hs::test {

using namespace std::chrono_literals;

// Extra request headers, name and value.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One plain HTTP request to 127.0.0.1:{port}, or a WebSocket upgrade
// request when `websocket_upgrade`; the status code and body of the
// response (a 101 ends it: the upgrade was taken). Throws when nothing
// comes back.
struct HttpReply {
  int status = 0;
  std::string body;
};
HttpReply http_request(unsigned short port, const std::string& target, const Headers& headers = {},
                       bool websocket_upgrade = false);

// A connection over TLS, trusting the certificates in `ca_file` (PEM) for
// 127.0.0.1.
struct ClientTls {
  std::string ca_file;
};

class WsClient {
 public:
  // Connects to ws://127.0.0.1:{port}{path} (wss:// with `tls`), sending
  // `headers` with the handshake; throws on failure.
  WsClient(unsigned short port, const std::string& path, std::chrono::milliseconds timeout = 10s,
           const Headers& headers = {}, const std::optional<ClientTls>& tls = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Sends one frame of a text message; the frame with `last` ends it.
  void send_text_part(const std::string& text, bool last);
  // From here on each message goes in frames of at most `frame_bytes`
  // (0: each message one frame, the default).
  void fragment_messages(std::size_t frame_bytes);
  void send_json(const json& record) { send_text(message_text(record)); }

  // The next text message; throws when none arrives in time or the
  // connection closes (closed() then tells how).
  std::string read_text(std::chrono::milliseconds timeout = 10s);
  json read_json(std::chrono::milliseconds timeout = 10s) { return parse_json(read_text(timeout)); }
  // Reads messages until one has `action` equal to `action`.
  json read_until_action(const std::string& action, std::chrono::milliseconds timeout = 10s);

  // Waits for the server to close the connection; returns its close code
  // (1006 when the socket ended without a close frame), empty on timeout.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = 10s);
  std::optional<int> close_code() const { return close_code_; }

  void close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void drop();
  // Stop answering pings (the client stops reading).
  bool is_open() const;

 // The stream's side (ws_client_stream.h), plain or over TLS.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::optional<int> close_code_;
};

}  // namespace hs::test
