// One connection's WebSocket stream, plain (ws_stream_plain.cpp) or over
// TLS (ws_stream_tls.cpp), as the session uses it: the session's message
// loop, keep-alive, limits and close are the same code for both, and
// Beast's WebSocket code is compiled once for each kind of stream, in its
// own translation unit. Every call on the stream's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

namespace hs::ws_endpoint {

struct WsStreamOptions {
  std::size_t max_message = 0;
  std::chrono::milliseconds handshake_timeout{0};  // also the close's
};

class WsStream {
 public:
  using error_code = boost::beast::error_code;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  virtual ~WsStream() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // The TCP stream under it: its deadline, its shutdown, its close.
  virtual boost::beast::tcp_stream& tcp() = 0;

  // Answers the upgrade request.
  virtual awaitable<error_code> accept(const boost::beast::http::request<boost::beast::http::string_body>& request) = 0;
  // Called for each pong that arrives.
  virtual void on_pong(std::function<void()> seen) = 0;

  // Up to `limit` more bytes of the current message into `buffer`.
  virtual awaitable<std::tuple<error_code, std::size_t>> read_some(boost::beast::flat_buffer& buffer,
                                                                   std::size_t limit) = 0;
  virtual bool is_message_done() const = 0;
  virtual bool got_text() const = 0;
  virtual std::size_t read_size_hint(std::size_t initial) const = 0;
  // The peer's close frame, once a read has ended with it.
  virtual boost::beast::websocket::close_reason reason() const = 0;

  // One text message made of `buffers`.
  virtual awaitable<std::tuple<error_code, std::size_t>> write_text(
      const std::vector<boost::asio::const_buffer>& buffers) = 0;
  virtual awaitable<std::tuple<error_code>> ping() = 0;
  virtual bool is_open() const = 0;
  // Our close frame and the peer's answer.
  virtual awaitable<std::tuple<error_code>> close(boost::beast::websocket::close_code code) = 0;
};

// A plain stream over `socket`, not yet accepted.
std::unique_ptr<WsStream> plain_ws_stream(boost::asio::ip::tcp::socket socket, const WsStreamOptions& options);

}  // namespace hs::ws_endpoint
