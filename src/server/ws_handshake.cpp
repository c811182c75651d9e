// The WebSocket handshake's answer. Alone in its translation unit: Beast's
// code for it takes about as long to compile as all the rest of the session.
#include "server/ws_internal.h"

#include <boost/beast/core.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>

namespace hs::ws_endpoint {

awaitable<beast::error_code> accept_on_socket(beast::websocket::stream<beast::tcp_stream>& ws,
                                              const HttpRequest& request) {
  auto [ec] = co_await ws.async_accept(request, as_tuple);
  co_return ec;
}

}  // namespace hs::ws_endpoint

namespace hs {

std::string beast_version_text() { return std::to_string(BOOST_BEAST_VERSION); }

}  // namespace hs
