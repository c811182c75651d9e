// The endpoint's answers to plain HTTP requests: the status page, the
// refusals of the access policy and of a plain request that must come over
// TLS, and what a WebSocket server says to any other request. Made here,
// written by the listener over the connection's stream, plain or TLS.
#include "server/status_http.h"
#include "server/ws_internal.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>

namespace hs {

using namespace ws_endpoint;

// A request without upgrade: the status page when it is on, otherwise
// what a WebSocket server says to a plain request. Either way the
// connection closes after the answer.
HttpResponse WsServer::Impl::answer_plain(const HttpRequest& request, const std::string& target) {
  boost::system::error_code ec;
  const unsigned short port = acceptor ? acceptor->local_endpoint(ec).port() : options.connection.port;
  StatusRequest status_request{std::string(request.method_string()), target,
                               listen_address_text(options.connection.address, ec ? options.connection.port : port),
                               options.access.describe()};
  std::optional<HttpReply> reply = serve_status_request(shared, status_request);
  http::response<http::string_body> res;
  res.version(request.version());
  res.keep_alive(false);
  if (!reply) {
    res.result(http::status::upgrade_required);
    res.set(http::field::upgrade, "websocket");
    res.body() = "Failed to open a WebSocket connection.\n";
    res.prepare_payload();
  } else {
    res.result(static_cast<http::status>(reply->status));
    res.set(http::field::server, "handheld-server");
    for (const auto& [name, value] : reply->headers) res.set(name, value);
    if (request.method() == http::verb::head) {
      res.content_length(reply->body.size());
    } else {
      res.body() = std::move(reply->body);
      res.prepare_payload();
    }
  }
  return res;
}

// 403 for an address the policy refuses, 401 (asking for a bearer token)
// for a missing or wrong token; the connection then closes.
HttpResponse WsServer::Impl::refuse(const HttpRequest& request, const AccessDecision& decision) {
  const bool address = decision.outcome == AccessDecision::Outcome::address_refused;
  http::response<http::string_body> res{address ? http::status::forbidden : http::status::unauthorized,
                                        request.version()};
  res.set(http::field::connection, "close");
  if (!address) res.set(http::field::www_authenticate, "Bearer");
  res.body() = address ? "Not allowed from this address.\n" : "A valid token is required.\n";
  res.prepare_payload();
  return res;
}

// 403 for a plain request to what server.tls.required_for names; the same
// address over TLS is served.
HttpResponse WsServer::Impl::tls_required(const HttpRequest& request, const std::string& what) {
  http::response<http::string_body> res{http::status::forbidden, request.version()};
  res.set(http::field::connection, "close");
  const char* hint = what == "status" ? "https:// for the status page"
                     : what == "api"  ? "wss:// for /api"
                                      : "wss:// for handhelds";
  res.body() = std::string("Only over TLS (server.tls.required_for): use ") + hint + ".\n";
  res.prepare_payload();
  return res;
}

}  // namespace hs
