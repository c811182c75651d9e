// Who may use the management path "/api" and the HTTP pages beside the
// WebSocket endpoint: an optional list of allowed peer addresses and an
// optional token, both from the settings at start-up. Handheld paths are
// never checked. Also the one place that knows whether the three access
// settings are set, for the first-run dialogue and the status page, and
// the one that takes the token out of request targets. Built on the main
// thread; used on the event-loop thread only (the refusal log counts).
#pragma once

#include "core/address_ranges.h"
#include "core/config.h"
#include "core/json_text.h"
#include "server/refusal_log.h"

#include <optional>
#include <string>
#include <string_view>

namespace hs {

struct AccessDecision {
  enum class Outcome { allowed, address_refused, token_refused };
  Outcome outcome = Outcome::allowed;
  // The request target as the rest of the server sees it: without_token()
  // of the one checked, so that "/api?token=..." routes as "/api".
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
  // constant time. A refusal is logged with the address and the target
  // without its token, as the refusal log lets it (RefusalLog).
  AccessDecision check(std::string_view peer_ip, std::string_view target, std::string_view authorization);

  // `target` as everything past the request's arrival may see it: while a
  // token is set, without any token parameter on any path (strip_token);
  // without one, as it came.
  std::string without_token(std::string_view target) const;

  // Logs the summary of the refusals held back in a minute that is over
  // (any minute when `stopping`: nothing counted goes unsaid).
  void log_refusal_summary(bool stopping = false);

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
  RefusalLog refusals_;
};

}  // namespace hs
