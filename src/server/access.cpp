#include "server/access.h"

#include "core/log.h"
#include "server/request_target.h"

// Boost.URL compiled into this one translation unit (Debian ships its
// headers with Boost, not its library): it splits and decodes the query
// the token is read from.
#include <boost/url/src.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace hs {
namespace {

namespace urls = boost::urls;

std::optional<std::string> token_setting(const json& settings) {
  const json value = value_or(settings, API_TOKEN_KEY, API_TOKEN_DEFAULT);
  if (value.is_null()) return std::nullopt;
  const std::string key(API_TOKEN_KEY);
  // The value itself is never shown: it is a secret.
  if (!value.is_string()) throw std::runtime_error(key + " must be a text, not a " + value.type_name());
  const std::string& token = value.get_ref<const std::string&>();
  if (token.empty()) throw std::runtime_error(key + " must not be empty (leave it out for no token)");
  // It travels in a header and in a URL.
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; }))
    throw std::runtime_error(key + " may hold only visible ASCII characters (no spaces)");
  return token;
}

// Equal texts, in a time that does not depend on where they first differ
// (it depends only on the length of `expected`).
bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return differ == 0;
}

// The credentials of an "Authorization: Bearer {token}" header; the
// scheme's case does not matter.
std::optional<std::string_view> bearer(std::string_view header) {
  constexpr std::string_view scheme = "bearer";
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return std::nullopt;
  header.remove_prefix(scheme.size());
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  return header;
}

std::string_view path_part(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

AccessPolicy AccessPolicy::from_settings(const json& settings) {
  AccessPolicy policy;
  policy.allowed_ = AddressRanges::from_settings(settings, API_ALLOW_KEY);
  policy.token_ = token_setting(settings);
  policy.handhelds_allowed_ = AddressRanges::from_settings(settings, HANDHELDS_ALLOW_KEY);
  return policy;
}

bool AccessPolicy::guards(std::string_view target, bool websocket_upgrade) {
  return !websocket_upgrade || path_part(target) == "/api";
}

AccessDecision AccessPolicy::check(std::string_view peer_ip, std::string_view target, std::string_view authorization) {
  AccessDecision decision;
  decision.target = without_token(target);
  std::optional<std::string> query_token;
  bool malformed = false;
  if (token_) {
    if (auto parsed = urls::parse_origin_form(target)) {
      auto params = parsed->params();
      if (auto it = params.find(API_TOKEN_PARAMETER); it != params.end()) query_token = std::string((*it).value);
    } else {
      // A query that is no URL query may still hold the token somewhere:
      // the request is refused.
      malformed = true;
    }
  }
  if (allowed_ && !allowed_->contains(peer_ip)) {
    decision.outcome = AccessDecision::Outcome::address_refused;
    log_refusal(peer_ip, decision.target, "the address is not in server.api.allow");
    return decision;
  }
  if (token_) {
    const std::optional<std::string_view> header_token = bearer(authorization);
    const bool header_ok = header_token && same_secret(*header_token, *token_);
    const bool query_ok = query_token && same_secret(*query_token, *token_);
    if (malformed || (!header_ok && !query_ok)) {
      decision.outcome = AccessDecision::Outcome::token_refused;
      log_refusal(peer_ip, decision.target,
                  malformed                     ? "the query is not in URL form (server.api.token is set)"
                  : header_token || query_token ? "wrong token (server.api.token)"
                                                : "no token (server.api.token)");
    }
  }
  return decision;
}

std::string AccessPolicy::without_token(std::string_view target) const {
  return token_ ? strip_token(target) : std::string(target);
}

void AccessPolicy::log_refusal(std::string_view peer_ip, const std::string& target, const char* why) {
  const auto now = RefusalLog::Clock::now();
  const bool own_line = refusals_.admit(peer_ip, now);
  log_refusal_summary();
  if (!own_line) return;
  log_as(LogKind::warning, "Access refused to " + std::string(peer_ip) + " on " + target + ": " + why + " (at most " +
                               std::to_string(ACCESS_REFUSAL_LINES) + " such lines a minute, one per address)");
}

void AccessPolicy::log_refusal_summary(bool stopping) {
  const std::optional<RefusalLog::Clock::time_point> now =
      stopping ? std::nullopt : std::optional(RefusalLog::Clock::now());
  while (std::optional<std::string> text = refusals_.summary(now)) log_as(LogKind::warning, *text);
}

json AccessPolicy::describe() const {
  auto list = [](const std::optional<AddressRanges>& ranges) {
    return ranges ? json(ranges->entries()) : json(nullptr);
  };
  json out = json::object();
  out[std::string(API_ALLOW_KEY)] = list(allowed_);
  out[std::string(API_TOKEN_KEY)] = token_.has_value();
  out[std::string(HANDHELDS_ALLOW_KEY)] = list(handhelds_allowed_);
  return out;
}

std::string AccessPolicy::recommendation() const {
  std::string unset;
  auto note = [&](bool set, std::string_view key) {
    if (set) return;
    if (!unset.empty()) unset += ", ";
    unset += key;
  };
  note(allowed_.has_value(), API_ALLOW_KEY);
  note(token_.has_value(), API_TOKEN_KEY);
  note(handhelds_allowed_.has_value(), HANDHELDS_ALLOW_KEY);
  if (unset.empty())
    return "Access: server.api.allow, server.api.token and server.handhelds.allow are set.";
  return "Access: not set in settings.json: " + unset +
         ". Recommended: server.api.allow, the addresses that may manage the server (the accounting PC, "
         "127.0.0.1); server.api.token, a secret the management client sends; server.handhelds.allow, the "
         "address ranges of the handhelds. See README.";
}

}  // namespace hs
