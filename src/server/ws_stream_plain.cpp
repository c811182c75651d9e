// The plain WebSocket stream: Beast's WebSocket code for the TCP stream.
#include "server/ws_stream_beast.h"

#include "server/ws_internal.h"

namespace hs::ws_endpoint {

template <>
WsStream::awaitable<WsStream::error_code> BeastWsStream<beast::tcp_stream>::accept(const HttpRequest& request) {
  return accept_on_socket(ws_, request);
}

template class BeastWsStream<beast::tcp_stream>;

std::unique_ptr<WsStream> plain_ws_stream(tcp::socket socket, const WsStreamOptions& options) {
  return std::make_unique<BeastWsStream<beast::tcp_stream>>(options, nullptr, std::move(socket));
}

}  // namespace hs::ws_endpoint
