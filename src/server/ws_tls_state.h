// What a TlsPeer holds (ws_tls.h), for the two translation units that use
// it.
#pragma once

#include "server/ws_tls.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace hs::ws_endpoint {

struct TlsPeer::State {
  State(tcp::socket socket, std::shared_ptr<net::ssl::context> ssl_context)
      : context(std::move(ssl_context)), stream(std::move(socket), *context) {}
  // Each connection's SSL holds its own reference to the context's
  // certificate and key; this keeps the context itself until the
  // connection goes, whatever renewal came meanwhile.
  std::shared_ptr<net::ssl::context> context;
  TlsStream stream;
};

}  // namespace hs::ws_endpoint
