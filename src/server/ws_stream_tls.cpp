// The WebSocket stream over TLS: Beast's WebSocket code for the TLS
// stream.
#include "server/ws_stream_beast.h"

#include "server/ws_tls_state.h"

#include <boost/beast/ssl.hpp>

namespace hs::ws_endpoint {

template <>
WsStream::awaitable<WsStream::error_code> BeastWsStream<TlsStream>::accept(const HttpRequest& request) {
  return accept_on_socket(ws_, request);
}

template class BeastWsStream<TlsStream>;

std::unique_ptr<WsStream> tls_ws_stream(TlsPeer peer, const WsStreamOptions& options) {
  return std::make_unique<BeastWsStream<TlsStream>>(options, std::move(peer.state_->context), std::move(peer.state_->stream));
}

}  // namespace hs::ws_endpoint
