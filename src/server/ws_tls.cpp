// A TLS connection before its WebSocket upgrade: the TLS handshake, the
// request, and a plain HTTP answer over TLS.
#include "server/ws_tls.h"

#include "server/ws_tls_state.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace hs::ws_endpoint {

// A peer that gets its answer but never ends TLS in turn is not waited for
// longer than this.
constexpr std::chrono::seconds TLS_SHUTDOWN_WAIT{2};

TlsPeer::TlsPeer(tcp::socket socket, std::shared_ptr<net::ssl::context> context)
    : state_(std::make_unique<State>(std::move(socket), std::move(context))) {}
TlsPeer::~TlsPeer() = default;
TlsPeer::TlsPeer(TlsPeer&&) noexcept = default;

net::any_io_executor TlsPeer::executor() { return state_->stream.get_executor(); }

std::string TlsPeer::remote_ip() {
  beast::error_code ec;
  const tcp::endpoint peer = beast::get_lowest_layer(state_->stream).socket().remote_endpoint(ec);
  return ec ? std::string() : endpoint_text(peer);
}

awaitable<beast::error_code> TlsPeer::read_request(beast::flat_buffer& buffer, HttpRequest& request,
                                                   Deadline deadline) {
  TlsStream& stream = state_->stream;
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec, used] = co_await stream.async_handshake(net::ssl::stream_base::server, buffer.data(), as_tuple);
  if (ec) co_return ec;
  buffer.consume(used);
  auto [read_ec, n] = co_await http::async_read(stream, buffer, request, as_tuple);
  co_return read_ec;
}

awaitable<void> TlsPeer::answer(HttpResponse response) {
  TlsStream& stream = state_->stream;
  auto [ec, n] = co_await http::async_write(stream, response, as_tuple);
  if (!ec) {
    beast::get_lowest_layer(stream).expires_after(TLS_SHUTDOWN_WAIT);
    co_await stream.async_shutdown(as_tuple);
  }
  beast::get_lowest_layer(stream).close();
}

}  // namespace hs::ws_endpoint
