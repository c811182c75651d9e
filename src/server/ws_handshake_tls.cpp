// The WebSocket handshake's answer over TLS; alone in its translation unit
// for the reason ws_handshake.cpp is.
#include "server/ws_tls.h"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace hs::ws_endpoint {

awaitable<beast::error_code> accept_on_socket(beast::websocket::stream<TlsStream>& ws, const HttpRequest& request) {
  auto [ec] = co_await ws.async_accept(request, as_tuple);
  co_return ec;
}

}  // namespace hs::ws_endpoint
