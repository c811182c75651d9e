// The read-only status page on the server's own port: an HTTP GET without
// WebSocket upgrade for "/" gets the page (built into the executable),
// "/status.json" the status record it shows, "/history.json" the newest
// lines of the exchange history, "/metrics" the figures for a monitoring
// system (metrics.h); any other path 404. Every such request
// goes through serve_status_request(), so whatever guards the page sits in
// front of that one call. No Beast here: the endpoint writes the reply.
// Event-loop thread only.
#pragma once

#include "core/json_text.h"
#include "exchange/shared_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hs {

struct StatusRequest {
  std::string method;          // "GET", "HEAD", ...
  std::string target;          // path and query as sent
  std::string listen_address;  // "{address}:{port}" the server listens on
  // Which access settings are set (never the token itself), shown as is.
  json access = nullptr;
};

struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // for HEAD the endpoint sends only its length
};

// The answer, or nothing when server.status_page is off (the endpoint then
// answers as a WebSocket server does to a plain request). Reads only.
std::optional<HttpReply> serve_status_request(SharedState& shared, const StatusRequest& request);

// The page's HTML (src/server/status_page.html, built in).
extern const std::string_view STATUS_PAGE_HTML;

}  // namespace hs
