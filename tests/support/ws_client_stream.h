// What WsClient drives (ws_client.h): the WebSocket stream's operations
// behind one interface, so that the client's logic is the same in clear
// and over TLS, and Beast's code for each stream is compiled in its own
// translation unit (ws_client.cpp, ws_client_tls.cpp).
#pragma once

#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>

namespace hs::test {

namespace ws_client {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Handler = std::function<void(beast::error_code)>;
}  // namespace ws_client

struct WsClient::Impl {
  using Handler = ws_client::Handler;
  using error_code = boost::beast::error_code;

  virtual ~Impl() = default;

  boost::asio::io_context io;
  // A read that outlived its caller's deadline stays pending (cancelling it
  // would break the stream); the next read_text() picks up its result.
  bool read_pending = false;
  bool read_done = false;
  error_code read_ec;
  boost::beast::flat_buffer read_buffer;

  // The TCP connection and, over TLS, its handshake.
  virtual void async_connect(const boost::asio::ip::tcp::endpoint& ep, Handler done) = 0;
  virtual void async_handshake(const std::string& host, const std::string& path, Handler done) = 0;
  virtual void async_write(boost::asio::const_buffer data, bool text, Handler done) = 0;
  virtual void async_write_some(bool last, boost::asio::const_buffer data, Handler done) = 0;
  virtual void async_read(Handler done) = 0;
  virtual void async_close(boost::beast::websocket::close_reason reason, Handler done) = 0;
  virtual void set_headers(const Headers& headers) = 0;
  virtual void fragment(std::size_t frame_bytes) = 0;
  virtual boost::beast::websocket::close_reason reason() const = 0;
  virtual bool is_open() const = 0;
  virtual void cancel() = 0;
  virtual void close_socket() = 0;

  // Runs one asynchronous operation to its end or the deadline.
  error_code run(const std::function<void(Handler)>& start, std::chrono::milliseconds timeout) {
    bool done = false;
    error_code result;
    start([&](error_code ec) {
      done = true;
      result = ec;
    });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(deadline - std::chrono::steady_clock::now());
    if (!done) {
      cancel();
      io.restart();
      while (!done) io.run_one();
      return boost::asio::error::timed_out;
    }
    return result;
  }
};

// The operations over Beast's WebSocket stream on `Next`; `Next`'s own
// connection step is the caller's (connect_next).
template <typename Next>
struct StreamClient : WsClient::Impl {
  template <typename... Args>
  explicit StreamClient(Args&&... args) : ws(std::forward<Args>(args)...) {
    ws.read_message_max(0);  // no limit on what the server sends
  }

  void async_handshake(const std::string& host, const std::string& path, Handler done) override {
    ws.async_handshake(host, path, [done](error_code ec) { done(ec); });
  }
  void async_write(boost::asio::const_buffer data, bool text, Handler done) override {
    ws.text(text);
    ws.async_write(data, [this, done](error_code ec, std::size_t) {
      ws.text(true);
      done(ec);
    });
  }
  void async_write_some(bool last, boost::asio::const_buffer data, Handler done) override {
    ws.text(true);
    ws.async_write_some(last, data, [done](error_code ec, std::size_t) { done(ec); });
  }
  void async_read(Handler done) override {
    ws.async_read(read_buffer, [done](error_code ec, std::size_t) { done(ec); });
  }
  void async_close(boost::beast::websocket::close_reason reason, Handler done) override {
    ws.async_close(reason, [done](error_code ec) { done(ec); });
  }
  void set_headers(const Headers& headers) override {
    namespace websocket = boost::beast::websocket;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
  }
  void fragment(std::size_t frame_bytes) override {
    ws.auto_fragment(frame_bytes != 0);
    ws.write_buffer_bytes(frame_bytes ? frame_bytes : 1 << 16);
  }
  boost::beast::websocket::close_reason reason() const override { return ws.reason(); }
  bool is_open() const override { return ws.is_open(); }
  void cancel() override {
    error_code ignored;
    boost::beast::get_lowest_layer(ws).cancel(ignored);
  }
  void close_socket() override {
    error_code ignored;
    boost::beast::get_lowest_layer(ws).close(ignored);
  }

  boost::beast::websocket::stream<Next> ws;
};

// The TLS side (ws_client_tls.cpp).
std::unique_ptr<WsClient::Impl> tls_client(const ClientTls& tls);

}  // namespace hs::test
