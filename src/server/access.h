// Who may use the management path "/api" and the HTTP pages beside the
// WebSocket endpoint: an optional list of allowed peer addresses and an
// optional token, both from the settings at start-up. Handheld paths are
// never checked. Also the one place that knows whether the three access
// settings are set, for the first-run dialogue and the status page. Built
// on the main thread; used on the event-loop thread only (the refusal log
// keeps per-address times).
#pragma once

#include "core/address_ranges.h"
#include "core/config.h"
#include "core/json_text.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hs {

struct AccessDecision {
  enum class Outcome { allowed, address_refused, token_refused };
  Outcome outcome = Outcome::allowed;
  // The request target as the rest of the server sees it: with the token
  // parameter taken out wherever a token is set, so that "/api?token=..."
  // routes as "/api" and the token reaches no log line or session record.
  std::string target;
  bool allowed() const { return outcome == Outcome::allowed; }
};

class AccessPolicy {
 public:
  // Everyone, no token: the server as it is without the settings.
  AccessPolicy() = default;
  // From server.api.allow, server.api.token and server.handhelds.allow.
  // Throws std::runtime_error with a message naming the key when one of
  // them is not usable; the token's value never appears in it.
  static AccessPolicy from_settings(const json& settings);

  // Whether a request for `target` is one this policy guards: every plain
  // HTTP request, and a WebSocket upgrade on the management path (the path
  // part of the target is exactly "/api").
  static bool guards(std::string_view target, bool websocket_upgrade);

  // Checks a guarded request from `peer_ip` (as the endpoint reports it;
  // an IPv4-mapped IPv6 address counts as its IPv4 form) carrying
  // `authorization` (the Authorization header, "" when absent). The token
  // is taken from a "Bearer" header or from the query, compared in
  // constant time. A refusal is logged once per address and
  // ACCESS_REFUSAL_LOG_INTERVAL, with the address and the target without
  // its token.
  AccessDecision check(std::string_view peer_ip, std::string_view target, std::string_view authorization);

  // Which of the three settings are set, for the status page:
  // {"server.api.allow": [entries] or null, "server.api.token": true/false,
  //  "server.handhelds.allow": [entries] or null}. Never the token.
  json describe() const;

  // One console line for the first-run dialogue: what is set, and the
  // recommendation for what is not.
  std::string recommendation() const;

 private:
  void log_refusal(std::string_view peer_ip, const std::string& target, const char* why);

  std::optional<AddressRanges> allowed_;
  std::optional<std::string> token_;
  std::optional<AddressRanges> handhelds_allowed_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_logged_;
};

}  // namespace hs
