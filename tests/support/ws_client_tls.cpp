// WsClient over TLS: Beast's WebSocket stream on its TLS stream, alone in
// this translation unit.
#include "support/ws_client_stream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace hs::test {

using namespace ws_client;

namespace {

// The context first: the stream is made with it and goes before it.
struct TlsContextHolder {
  explicit TlsContextHolder(const ClientTls& tls) : context(net::ssl::context::tls_client) {
    context.load_verify_file(tls.ca_file);
    context.set_verify_mode(net::ssl::verify_peer);
  }
  net::ssl::context context;
};

struct TlsClient final : TlsContextHolder, StreamClient<beast::ssl_stream<tcp::socket>> {
  explicit TlsClient(const ClientTls& tls)
      : TlsContextHolder(tls), StreamClient<beast::ssl_stream<tcp::socket>>(io, context) {
    ws.next_layer().set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
  }

  void async_connect(const tcp::endpoint& ep, Handler done) override {
    beast::get_lowest_layer(ws).async_connect(ep, [this, done](beast::error_code ec) {
      if (ec) return done(ec);
      ws.next_layer().async_handshake(net::ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
    });
  }
};

}  // namespace

std::unique_ptr<WsClient::Impl> tls_client(const ClientTls& tls) { return std::make_unique<TlsClient>(tls); }

}  // namespace hs::test
