#include "support/ws_client.h"

#include "support/ws_client_stream.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <thread>

namespace hs::test {

using namespace ws_client;

namespace {

struct PlainClient final : StreamClient<tcp::socket> {
  PlainClient() : StreamClient<tcp::socket>(io) {}
  void async_connect(const tcp::endpoint& ep, Handler done) override {
    ws.next_layer().async_connect(ep, [done](beast::error_code ec) { done(ec); });
  }
};

}  // namespace

WsClient::WsClient(unsigned short port, const std::string& path, std::chrono::milliseconds timeout,
                   const Headers& headers, const std::optional<ClientTls>& tls)
    : impl_(tls ? tls_client(*tls) : std::make_unique<PlainClient>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  // The server logs its start a moment before its listener opens.
  beast::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ec = impl_->run([&](Impl::Handler handler) { impl_->async_connect(ep, handler); }, timeout);
    if (ec != net::error::connection_refused || std::chrono::steady_clock::now() > deadline) break;
    impl_->close_socket();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ec) throw std::runtime_error("connect failed: " + ec.message());
  fragment_messages(0);
  impl_->set_headers(headers);
  ec = impl_->run(
      [&](Impl::Handler handler) { impl_->async_handshake("127.0.0.1:" + std::to_string(port), path, handler); },
      timeout);
  if (ec) throw std::runtime_error("handshake failed: " + ec.message());
}

WsClient::~WsClient() {
  if (impl_->is_open()) impl_->close_socket();
}

void WsClient::send_text(const std::string& text) {
  auto ec = impl_->run([&](Impl::Handler handler) { impl_->async_write(net::buffer(text), true, handler); }, 60s);
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void WsClient::send_text_part(const std::string& text, bool last) {
  auto ec = impl_->run([&](Impl::Handler handler) { impl_->async_write_some(last, net::buffer(text), handler); }, 60s);
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void WsClient::fragment_messages(std::size_t frame_bytes) { impl_->fragment(frame_bytes); }

void WsClient::send_binary(const std::string& bytes) {
  auto ec = impl_->run([&](Impl::Handler handler) { impl_->async_write(net::buffer(bytes), false, handler); }, 60s);
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

std::string WsClient::read_text(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.read_pending) {
    impl.read_pending = true;
    impl.read_done = false;
    impl.read_buffer.clear();
    impl.async_read([&impl](beast::error_code ec) {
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
    close_code_ = impl.reason().code;
    throw std::runtime_error("connection closed with code " + std::to_string(*close_code_));
  }
  if (ec) {
    // A close frame may have arrived before the socket went (our echo of
    // it can fail once the server has hung up): report its code then.
    close_code_ = impl.reason().code != websocket::close_code::none ? int(impl.reason().code) : 1006;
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
      [&](Impl::Handler handler) {
        impl_->async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), handler);
      },
      5s);
  (void)ec;
}

void WsClient::drop() { impl_->close_socket(); }

bool WsClient::is_open() const { return impl_->is_open(); }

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
