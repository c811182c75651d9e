// The WebSocket stream of ws_stream.h over Beast's stream on `Next` (the
// TCP stream, or TLS over it). Included only by the translation unit that
// compiles it for one `Next` (ws_stream_plain.cpp, ws_stream_tls.cpp);
// each defines accept() for its kind, which calls the handshake's own
// translation unit.
#pragma once

#include "server/ws_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

namespace hs::ws_endpoint {

template <typename Next>
class BeastWsStream final : public WsStream {
 public:
  // `keep`: what the stream needs for as long as it lives (a TLS
  // connection's context).
  template <typename... Args>
  BeastWsStream(const WsStreamOptions& options, std::shared_ptr<const void> keep, Args&&... next)
      : keep_(std::move(keep)), ws_(std::forward<Args>(next)...) {
    namespace websocket = boost::beast::websocket;
    boost::beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{options.handshake_timeout, websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::server, "handheld-server");
    }));
    ws_.read_message_max(options.max_message);
    ws_.auto_fragment(false);
  }

  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }
  boost::beast::tcp_stream& tcp() override { return boost::beast::get_lowest_layer(ws_); }

  awaitable<error_code> accept(const boost::beast::http::request<boost::beast::http::string_body>& request) override;

  void on_pong(std::function<void()> seen) override {
    namespace websocket = boost::beast::websocket;
    ws_.control_callback([seen = std::move(seen)](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) seen();
    });
  }

  awaitable<std::tuple<error_code, std::size_t>> read_some(boost::beast::flat_buffer& buffer,
                                                           std::size_t limit) override {
    co_return co_await ws_.async_read_some(buffer, limit, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  bool is_message_done() const override { return ws_.is_message_done(); }
  bool got_text() const override { return ws_.got_text(); }
  std::size_t read_size_hint(std::size_t initial) const override { return ws_.read_size_hint(initial); }
  boost::beast::websocket::close_reason reason() const override { return ws_.reason(); }

  awaitable<std::tuple<error_code, std::size_t>> write_text(
      const std::vector<boost::asio::const_buffer>& buffers) override {
    ws_.text(true);
    co_return co_await ws_.async_write(buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  awaitable<std::tuple<error_code>> ping() override {
    co_return co_await ws_.async_ping({}, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  bool is_open() const override { return ws_.is_open(); }
  awaitable<std::tuple<error_code>> close(boost::beast::websocket::close_code code) override {
    co_return co_await ws_.async_close(code, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::shared_ptr<const void> keep_;
  boost::beast::websocket::stream<Next> ws_;
};

}  // namespace hs::ws_endpoint
