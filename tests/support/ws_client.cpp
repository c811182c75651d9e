#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <thread>

namespace hs::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  // A read that outlived its caller's deadline stays pending (cancelling it
  // would break the stream); the next read_text() picks up its result.
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  beast::flat_buffer read_buffer;

  // Runs one asynchronous operation to its end or the deadline.
  template <class Start>
  beast::error_code run(Start start, std::chrono::milliseconds timeout) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(deadline - std::chrono::steady_clock::now());
    if (!done) {
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
      io.restart();
      while (!done) io.run_one();
      return net::error::timed_out;
    }
    return result;
  }
};

WsClient::WsClient(unsigned short port, const std::string& path, std::chrono::milliseconds timeout,
                   const Headers& headers)
    : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  // The server logs its start a moment before its listener opens.
  beast::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ec = impl_->run([&](auto handler) { impl_->ws.next_layer().async_connect(ep, handler); }, timeout);
    if (ec != net::error::connection_refused || std::chrono::steady_clock::now() > deadline) break;
    impl_->ws.next_layer().close(ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ec) throw std::runtime_error("connect failed: " + ec.message());
  impl_->ws.read_message_max(0);  // no limit on what the server sends
  fragment_messages(0);
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ec = impl_->run([&](auto handler) { impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), path, handler); },
                  timeout);
  if (ec) throw std::runtime_error("handshake failed: " + ec.message());
}

WsClient::~WsClient() {
  if (impl_->ws.is_open()) {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
  }
}

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  auto ec = impl_->run([&](auto handler) { impl_->ws.async_write(net::buffer(text), handler); }, 60s);
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void WsClient::send_text_part(const std::string& text, bool last) {
  impl_->ws.text(true);
  auto ec = impl_->run([&](auto handler) { impl_->ws.async_write_some(last, net::buffer(text), handler); }, 60s);
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void WsClient::fragment_messages(std::size_t frame_bytes) {
  impl_->ws.auto_fragment(frame_bytes != 0);
  impl_->ws.write_buffer_bytes(frame_bytes ? frame_bytes : 1 << 16);
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  auto ec = impl_->run([&](auto handler) { impl_->ws.async_write(net::buffer(bytes), handler); }, 60s);
  impl_->ws.text(true);
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

std::string WsClient::read_text(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.read_pending) {
    impl.read_pending = true;
    impl.read_done = false;
    impl.read_buffer.clear();
    impl.ws.async_read(impl.read_buffer, [&impl](beast::error_code ec, std::size_t) {
      impl.read_done = true;
      impl.read_ec = ec;
    });
  }
  impl.io.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl.read_done && std::chrono::steady_clock::now() < deadline)
    impl.io.run_one_for(deadline - std::chrono::steady_clock::now());
  if (!impl.read_done) throw std::runtime_error("read timed out");
  impl.read_pending = false;
  beast::error_code ec = impl.read_ec;
  if (ec == websocket::error::closed) {
    close_code_ = impl.ws.reason().code;
    throw std::runtime_error("connection closed with code " + std::to_string(*close_code_));
  }
  if (ec) {
    // A close frame may have arrived before the socket went (our echo of
    // it can fail once the server has hung up): report its code then.
    close_code_ = impl.ws.reason().code != websocket::close_code::none ? int(impl.ws.reason().code) : 1006;
    throw std::runtime_error("read failed: " + ec.message());
  }
  return beast::buffers_to_string(impl.read_buffer.data());
}

json WsClient::read_until_action(const std::string& action, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no message with action " + action);
    json message = read_json(left);
    if (message.value("action", json()) == action) return message;
  }
}

std::optional<int> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!close_code_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    try {
      read_text(left);
    } catch (const std::exception&) {
      if (!close_code_) return std::nullopt;
    }
  }
  return close_code_;
}

void WsClient::close(int code) {
  auto ec = impl_->run(
      [&](auto handler) { impl_->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), handler); },
      5s);
  (void)ec;
}

void WsClient::drop() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

bool WsClient::is_open() const { return impl_->ws.is_open(); }

HttpReply http_request(unsigned short port, const std::string& target, const Headers& headers,
                       bool websocket_upgrade) {
  namespace http = beast::http;
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // A server that never answers fails the read instead of stalling the test.
  timeval wait{10, 0};
  ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (websocket_upgrade) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
  }
  for (const auto& [name, value] : headers) request.set(name, value);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

}  // namespace hs::test
