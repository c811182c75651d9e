#include "server/status_http.h"

#include "core/config.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "exchange/history.h"
#include "server/metrics.h"
#include "server/request_target.h"
#include "server/status.h"

#include <charconv>
#include <map>

namespace hs {
namespace {

// Nothing outside the page may load or frame it: its script and style are
// inline, and it only fetches from the server it came from.
constexpr std::string_view PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

HttpReply reply(unsigned status, std::string content_type, std::string body) {
  HttpReply out;
  out.status = status;
  out.headers = {{"Content-Type", std::move(content_type)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"}};
  out.body = std::move(body);
  return out;
}

HttpReply json_reply(unsigned status, const json& value) {
  return reply(status, "application/json", message_text(value) + "\n");
}

HttpReply error_reply(unsigned status, const std::string& text) { return json_reply(status, {{"error", text}}); }

// "/history.json?device=ID&document=TITLE&limit=N": each optional, each
// at most once, nothing else.
HttpReply history_reply(const std::filesystem::path& file, std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::optional<std::string> name = percent_decoded(part.substr(0, eq), true);
    std::optional<std::string> value =
        percent_decoded(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    if (!name || !value) return error_reply(400, "a parameter holds a broken %-escape");
    if (*name != "device" && *name != "document" && *name != "limit")
      return error_reply(400, "unknown parameter; known: device, document, limit");
    if (!params.emplace(*name, *value).second) return error_reply(400, "parameter " + *name + " given twice");
  }
  std::optional<std::string> device;
  if (auto it = params.find("device"); it != params.end()) {
    if (it->second.empty() || it->second.size() > HISTORY_DEVICE_MAX_BYTES)
      return error_reply(400, "device must be a device id of 1 to " + std::to_string(HISTORY_DEVICE_MAX_BYTES) +
                                  " bytes");
    device = it->second;
  }
  std::optional<std::string> document;
  if (auto it = params.find("document"); it != params.end()) {
    if (it->second.empty() || it->second.size() > HISTORY_DEVICE_MAX_BYTES)
      return error_reply(400, "document must be a document title of 1 to " +
                                  std::to_string(HISTORY_DEVICE_MAX_BYTES) + " bytes");
    document = it->second;
  }
  std::size_t limit = HISTORY_LIMIT_DEFAULT;
  if (auto it = params.find("limit"); it != params.end()) {
    const std::string& text = it->second;
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > HISTORY_LIMIT_MAX)
      return error_reply(400, "limit must be a whole number from 1 to " + std::to_string(HISTORY_LIMIT_MAX));
    limit = static_cast<std::size_t>(n);
  }
  return json_reply(200, newest_history(file, device, document, limit));
}

}  // namespace

std::optional<HttpReply> serve_status_request(SharedState& shared, const StatusRequest& request) {
  if (!truthy(value_or(*SETTINGS, "server.status_page", STATUS_PAGE_DEFAULT))) return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") {
    HttpReply out = error_reply(405, "only GET and HEAD; the page changes nothing");
    out.headers.emplace_back("Allow", "GET, HEAD");
    return out;
  }
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path == "/") {
    HttpReply out = reply(200, "text/html; charset=utf-8", std::string(STATUS_PAGE_HTML));
    out.headers.emplace_back("Content-Security-Policy", std::string(PAGE_POLICY));
    out.headers.emplace_back("X-Frame-Options", "DENY");
    return out;
  }
  if (path == "/status.json") return json_reply(200, status_record(shared, request.listen_address, request.access));
  if (path == "/history.json") return history_reply(shared.history.file(), query);
  if (path == "/metrics") return reply(200, std::string(METRICS_CONTENT_TYPE), metrics_text(shared));
  return error_reply(404, "no such page; the status page is at /");
}

}  // namespace hs
