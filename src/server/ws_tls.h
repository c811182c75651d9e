// A connection that began with a TLS ClientHello, up to its plain HTTP
// answer or its WebSocket upgrade: the TLS handshake and the request read
// over it (ws_tls.cpp), then the WebSocket stream made of it
// (ws_stream_tls.cpp) with its handshake (ws_handshake_tls.cpp). Made on
// the loop with its socket on a strand of the socket threads; its reads
// and writes run on that strand.
#pragma once

#include "server/ws_internal.h"
#include "server/ws_stream.h"

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}
namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace hs::ws_endpoint {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class TlsPeer {
 public:
  // `context` is the certificate's as it is now; the connection keeps it.
  TlsPeer(tcp::socket socket, std::shared_ptr<net::ssl::context> context);
  ~TlsPeer();
  TlsPeer(TlsPeer&&) noexcept;
  TlsPeer& operator=(TlsPeer&&) = delete;

  net::any_io_executor executor();
  std::string remote_ip();

  // The TLS handshake, begun on the bytes in `buffer`, then the request,
  // both before `deadline`.
  awaitable<beast::error_code> read_request(beast::flat_buffer& buffer, HttpRequest& request, Deadline deadline);
  // Writes `response`, then ends TLS and the connection.
  awaitable<void> answer(HttpResponse response);

  struct State;

 private:
  friend std::unique_ptr<WsStream> tls_ws_stream(TlsPeer peer, const WsStreamOptions& options);
  std::unique_ptr<State> state_;
};

// The WebSocket stream over the peer's TLS, not yet accepted.
std::unique_ptr<WsStream> tls_ws_stream(TlsPeer peer, const WsStreamOptions& options);

// Answers the upgrade `request` over TLS (ws_handshake_tls.cpp); on the
// stream's strand.
awaitable<beast::error_code> accept_on_socket(beast::websocket::stream<TlsStream>& ws, const HttpRequest& request);

}  // namespace hs::ws_endpoint
