#include "server/status.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/users.h"
#include "exchange/commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

namespace hs {
namespace {

using steady = std::chrono::steady_clock;

// Seconds to the millisecond: what the page shows as durations.
double seconds_between(steady::time_point from, steady::time_point to) {
  if (from == steady::time_point{} || to < from) return 0;
  return std::round(std::chrono::duration<double>(to - from).count() * 1000) / 1000;
}

// Times on the page: "YYYY-MM-DD HH:MM:SS", local.
std::string shown_time(const std::string& state_time) { return state_time.substr(0, 19); }
std::string shown_time(LocalTime t) { return shown_time(state_time_text(t)); }

json text_or_null(const json* value) { return value && value->is_string() ? *value : json(nullptr); }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The step an exchange waits at, in a supervisor's words: each step is
// named after its handler, which runs on the device's answer to the
// command sent on entering it (exchange/data_exchange.cpp's step table).
constexpr std::pair<std::string_view, std::string_view> STEP_WORDS[] = {
    {step::BEGIN_EXCHANGE, "the device is taking its settings, configuration and templates from the server"},
    {step::COPY_READING_FILE, "the device is copying its database for the exchange"},
    {step::OPEN_FILE, "the device is opening the copy of its database"},
    {step::READ_FILE, "the device is sending its database to the server"},
    {step::CLOSE_READED_FILE, "the server is saving the database it received; the device closes its copy"},
    {step::REMOVE_READED_FILE,
     "the device is deleting its copy; then the server takes the closed documents and merges the accounting data"},
    {step::CREATE_FILE, "the server is sending the updated database to the device"},
    {step::WRITE_FILE, "the device is writing the database it received"},
    {step::CLOSE_FILE, "the device is closing the database it received"},
    {step::COPY_FILE, "the device is putting the updated database in place of its own"},
    {step::REMOVE_FILE, "the device is deleting the exchange copy"},
    {step::STOP_EXCHANGE, "the device is ending the exchange"},
};

json step_words(const json& step) {
  for (const auto& [name, words] : STEP_WORDS)
    if (step.is_string() && step.get_ref<const std::string&>() == name) return std::string(words);
  return nullptr;
}

// "4 min 03 s", as the page shows durations.
std::string duration_text(double seconds) {
  long long s = std::llround(std::max(0.0, seconds));
  const long long h = s / 3600, m = s / 60 % 60;
  s %= 60;
  char buf[64];
  if (h) std::snprintf(buf, sizeof buf, "%lld h %02lld min", h, m);
  else if (m) std::snprintf(buf, sizeof buf, "%lld min %02lld s", m, s);
  else std::snprintf(buf, sizeof buf, "%lld s", s);
  return buf;
}

// A whole number of seconds from 1 at `key`; anything else (absent, a text,
// a fraction, zero) gives `fallback`, as a typo must not turn the page off.
int whole_seconds(std::string_view key, int fallback) {
  const json value = value_or(*SETTINGS, key, nullptr);
  if (value.is_number_integer() && value.get<long long>() >= 1 && value.get<long long>() <= 1'000'000'000)
    return static_cast<int>(value.get<long long>());
  return fallback;
}

struct Limits {
  int stuck_after;
  int outbox_after;
};

// Why a device said no, from its reply: its "error" or "message" text (also
// one level down, where the reason is a record); empty when it gave none.
std::string reply_reason(const json& reply, int depth = 0) {
  for (const char* name : {"error", "message", "text", "description"}) {
    const json* value = member(reply, name);
    if (!value) continue;
    if (value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
    if (value->is_object() && depth == 0)
      if (std::string inner = reply_reason(*value, 1); !inner.empty()) return inner;
  }
  return "";
}

// A device's failed reply written out as JSON (the exchange keeps the raw
// reply when it holds no reason text; the log line "Ошибка {reply}..."
// shows its head) read back as the reason it gave. Nothing when `text` is
// no such reply.
std::optional<std::string> device_reason(std::string_view text) {
  while (text.ends_with("...")) text.remove_suffix(3);
  if (!text.starts_with("{")) return std::nullopt;
  try {
    json reply = parse_json(text);
    if (!reply.is_object()) return std::nullopt;
    std::string reason = reply_reason(reply);
    return reason.empty() ? "the device answered without success and gave no reason" : reason;
  } catch (const std::exception&) {
  }
  // The head of a long reply: its first reason text, if it got that far.
  for (std::string_view name : {"\"error\": \"", "\"message\": \""}) {
    std::size_t at = text.find(name);
    if (at == std::string_view::npos) continue;
    std::size_t begin = at + name.size() - 1, end = begin + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) continue;
    try {
      return parse_json(text.substr(begin, end - begin + 1)).get<std::string>();
    } catch (const std::exception&) {
    }
  }
  return "the device answered without success (its answer is too long to show)";
}

constexpr std::string_view DEVICE_ERROR_LINE = "Ошибка ";

json server_part(const std::string& listen_address) {
  json server = json::object();
  server["version"] = std::string(SERVER_VERSION);
  server["address"] = listen_address;
  json ran = value_or(*STATE, "ran_ts", nullptr);
  server["started"] = ran.is_string() ? json(shown_time(ran.get<std::string>())) : json(nullptr);
  std::optional<LocalTime> started = ran.is_string() ? parse_state_time(ran.get<std::string>()) : std::nullopt;
  server["uptime_seconds"] =
      started ? json(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::seconds>(local_now() - *started).count()))
              : json(nullptr);
  server["sync_type"] = value_or(*SETTINGS, "server.sync-format.type", std::string(SYNC_TYPE_DEFAULT));
  std::error_code ec;
  fs::path folder = fs::absolute(FSPath().root(), ec);
  server["data_folder"] = (ec ? FSPath().root() : folder).string();
  server["time"] = shown_time(local_now());
  return server;
}

// The handheld table entry of a device, or nullptr.
const json* table_entry(const std::string& device) {
  const json* table = member_path(*SETTINGS, "equipment.handhelds");
  return device.empty() || !table ? nullptr : member(*table, device);
}

json handheld_title(const json& session, const std::string& device) {
  if (const json* title = member_path(session, "handheld.title"); title && title->is_string()) return *title;
  if (const json* entry = table_entry(device)) return text_or_null(member(*entry, "title"));
  return nullptr;
}

json connections_part(std::set<std::string>& connected_devices, const Limits& limits) {
  json handhelds = json::array();
  json managers = json::array();
  const steady::time_point now = steady::now();
  for (const User& user : USERS) {
    Connection& connection = *user.connection;
    const json& session = *user.session;
    if (value_or(session, "path", "") == "api") {
      managers.push_back({{"ip", connection.remote_ip()},
                          {"port", connection.remote_port()},
                          {"connected", shown_time(connection.connected_at)}});
      continue;
    }
    const std::string device = session_device(session);
    if (!device.empty()) connected_devices.insert(device);
    const ExchangeWatch& watch = connection.watch;
    json item = json::object();
    item["deviceId"] = device.empty() ? json(nullptr) : json(device);
    item["title"] = handheld_title(session, device);
    item["ip"] = connection.remote_ip();
    item["port"] = connection.remote_port();
    item["connected"] = shown_time(connection.connected_at);
    if (watch.running) {
      item["step"] = watch.step;
      item["step_text"] = step_words(item["step"]);
      item["step_seconds"] = seconds_between(watch.step_since, now);
      item["stuck"] = item["step_seconds"].get<double>() > limits.stuck_after;
      item["exchange_seconds"] = seconds_between(watch.started_steady, now);
      const std::uint64_t in = connection.bytes_in, out = connection.bytes_out;
      item["bytes_up"] = in - std::min(in, watch.bytes_in_at_start);
      item["bytes_down"] = out - std::min(out, watch.bytes_out_at_start);
    } else {
      item["step"] = nullptr;
      item["stuck"] = false;
    }
    handhelds.push_back(std::move(item));
  }
  return {{"handhelds", std::move(handhelds)}, {"managers", std::move(managers)}};
}

json table_part(const std::set<std::string>& connected_devices, const HistoryMemory& memory) {
  json out = json::array();
  const json* table = member_path(*SETTINGS, "equipment.handhelds");
  if (!table || !table->is_object()) return out;
  for (const auto& [id, entry] : table->items()) {
    json item = json::object();
    item["deviceId"] = id;
    item["title"] = text_or_null(member(entry, "title"));
    item["ip"] = value_or(entry, "ip", nullptr);
    item["port"] = value_or(entry, "port", HH_DEFAULT_PORT);
    item["blocked"] = truthy(value_or(entry, "blocked", false));
    const bool connected = connected_devices.count(id) > 0;
    item["connected"] = connected;
    auto seen = memory.last_seen.find(id);
    item["last_seen"] = connected                      ? json(shown_time(local_now()))
                        : seen != memory.last_seen.end() ? json(shown_time(seen->second))
                                                         : json(nullptr);
    auto last = memory.last_exchange.find(id);
    const json exchange = last != memory.last_exchange.end() ? last->second : json(nullptr);
    item["last_exchange"] = exchange;
    const std::string result = text_of(value_or(exchange, "result", ""));
    item["failed"] = result == exchange_result::FAILED || result == exchange_result::REFUSED;
    item["last_step_text"] = step_words(value_or(exchange, "step", nullptr));
    // What went wrong, as text: a device's reply is read for its reason.
    const std::string message = text_of(value_or(exchange, "message", nullptr));
    std::optional<std::string> reason = device_reason(message);
    item["error_text"] = message.empty() ? json(nullptr) : json(reason ? *reason : message);
    out.push_back(std::move(item));
  }
  return out;
}

json waiting_part(Delivery& delivery, const Limits& limits) {
  OutboxFigures figures = delivery.outbox().figures();
  json outbox = json::object();
  outbox["documents"] = figures.documents;
  outbox["entries"] = figures.entries;
  outbox["oldest"] = figures.oldest.empty() ? json(nullptr) : json(figures.oldest);
  outbox["by_mode"] = json::object();
  for (const auto& [mode, documents] : figures.documents_by_mode) outbox["by_mode"][mode] = documents;
  const std::string older_than = shown_time(local_now() - std::chrono::seconds(limits.outbox_after));
  OutboxListing listing = delivery.outbox().waiting(STATUS_OUTBOX_LISTED, older_than);
  json listed = json::array();
  for (const WaitingDocument& document : listing.documents)
    listed.push_back({{"deviceId", document.device.empty() ? json(nullptr) : json(document.device)},
                      {"title", document.title},
                      {"type", document.type},
                      {"since", document.since}});
  outbox["listed"] = std::move(listed);
  outbox["older"] = listing.older;
  outbox["older_devices"] = json::array();
  for (const std::string& device : listing.older_devices)
    outbox["older_devices"].push_back(device.empty() ? json(nullptr) : json(device));

  json writer = json::object();
  const QueueWriter& orders = delivery.files().orders_writer();
  writer["queued"] = orders.pending();
  QueueWriter::Health health = orders.health();
  const std::optional<QueueWriter::Failure>& failure = health.last_failure;
  writer["last_failure"] = failure ? json{{"time", shown_time(failure->time)}, {"text", failure->text}} : json(nullptr);
  writer["failing"] = health.failing;
  writer["recovered"] = health.failing || health.recovered.empty() ? json(nullptr) : json(shown_time(health.recovered));
  return {{"outbox", std::move(outbox)}, {"orders_writer", std::move(writer)}};
}

json today_part(const HistoryMemory& memory) {
  const TodayFigures& today = memory.today;
  std::size_t all = 0;
  json results = json::object();
  for (const auto& [result, count] : today.results) {
    results[result] = count;
    all += count;
  }
  auto done = today.results.find(exchange_result::DONE);
  const std::size_t finished = done == today.results.end() ? 0 : done->second;
  json out = json::object();
  out["date"] = today.date;
  out["finished"] = finished;
  out["failed"] = all - finished;
  out["results"] = std::move(results);
  std::vector<double> seconds = today.done_seconds;
  if (seconds.empty()) {
    out["median_seconds"] = nullptr;
    out["slowest_seconds"] = nullptr;
  } else {
    auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
    std::nth_element(seconds.begin(), middle, seconds.end());
    double median = *middle;
    if (seconds.size() % 2 == 0) median = (median + *std::max_element(seconds.begin(), middle)) / 2;
    out["median_seconds"] = std::round(median * 1000) / 1000;
    out["slowest_seconds"] = *std::max_element(seconds.begin(), seconds.end());
  }
  return out;
}

// The warning and error lines, a repeated one once with its count; the
// reason a device gave beside its "Ошибка {reply}" line.
json log_part() {
  json out = json::array();
  for (const ProblemGroup& group : recent_problem_groups()) {
    json item = {{"kind", group.kind == LogKind::error ? "error" : "warning"},
                 {"text", group.text},
                 {"count", group.count},
                 {"first", group.first},
                 {"last", group.last}};
    std::string_view text = group.text;
    std::optional<std::string> reason;
    if (text.starts_with(DEVICE_ERROR_LINE)) reason = device_reason(text.substr(DEVICE_ERROR_LINE.size()));
    item["device_error"] = reason ? json(*reason) : json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

// "dev-1 (Store 1)", or the id alone.
std::string device_name(const json& item) {
  std::string name = item["deviceId"].is_string() ? item["deviceId"].get<std::string>() : "a handheld not yet identified";
  if (item["title"].is_string() && !item["title"].get_ref<const std::string&>().empty())
    name += " (" + item["title"].get<std::string>() + ")";
  return name;
}

json problem(std::string_view kind, std::string text) {
  return {{"kind", std::string(kind)}, {"text", std::move(text)}};
}

// What calls for attention, from the record's other parts.
json problems_of(const json& record, const Limits& limits) {
  json out = json::array();
  for (const json& item : record["connections"]["handhelds"]) {
    if (!item["stuck"].get<bool>()) continue;
    json p = problem("stuck_step", device_name(item) + " has been at step " + item["step"].get<std::string>() +
                                       (item["step_text"].is_string() ? " (" + item["step_text"].get<std::string>() + ")" : "") +
                                       " for " + duration_text(item["step_seconds"].get<double>()) + ", longer than " +
                                       std::to_string(limits.stuck_after) + " s");
    p["deviceId"] = item["deviceId"];
    p["step"] = item["step"];
    out.push_back(std::move(p));
  }
  const json& writer = record["waiting"]["orders_writer"];
  if (writer["failing"].get<bool>()) {
    const json& failure = writer["last_failure"];
    out.push_back(problem("orders_writer", "The orders file is not being written: " + text_of(failure["text"]) +
                                               " (last failure " + text_of(failure["time"]) +
                                               "); closed documents wait in the outbox until it is"));
  }
  const json& outbox = record["waiting"]["outbox"];
  if (outbox["older"].get<std::size_t>() > 0) {
    std::string devices;
    for (const json& device : outbox["older_devices"])
      devices += (devices.empty() ? "" : ", ") + (device.is_string() ? device.get<std::string>() : "unknown devices");
    out.push_back(problem("outbox", std::to_string(outbox["older"].get<std::size_t>()) +
                                        " closed documents have waited in the outbox longer than " +
                                        std::to_string(limits.outbox_after) + " s (the oldest since " +
                                        text_of(outbox["oldest"]) + "), from " + devices));
  }
  for (const json& item : record["handhelds"]) {
    if (!item["failed"].get<bool>()) continue;
    const json& last = item["last_exchange"];
    const bool refused = last["result"] == exchange_result::REFUSED;
    std::string text = "The last exchange of " + device_name(item) + (refused ? " was refused" : " failed");
    if (!refused && last["step"].is_string()) {
      text += " at step " + last["step"].get<std::string>();
      if (item["last_step_text"].is_string()) text += " (" + item["last_step_text"].get<std::string>() + ")";
    }
    text += ", " + text_of(last["ended"]).substr(0, 19);
    if (item["error_text"].is_string()) text += ": " + item["error_text"].get<std::string>();
    json p = problem("handheld_failed", std::move(text));
    p["deviceId"] = item["deviceId"];
    p["step"] = last["step"];
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

json status_record(SharedState& shared, const std::string& listen_address, const json& access) {
  const HistoryMemory& memory = shared.history.memory();
  const Limits limits{whole_seconds(STATUS_STUCK_AFTER_KEY, STATUS_STUCK_AFTER_DEFAULT),
                      whole_seconds(STATUS_OUTBOX_AFTER_KEY, STATUS_OUTBOX_AFTER_DEFAULT)};
  std::set<std::string> connected_devices;
  json record = json::object();
  // The state first: a monitor reads one member.
  record["state"] = "ok";
  record["problems"] = json::array();
  record["server"] = server_part(listen_address);
  record["server"]["access"] = access;
  record["server"]["stuck_after"] = limits.stuck_after;
  record["server"]["outbox_after"] = limits.outbox_after;
  record["connections"] = connections_part(connected_devices, limits);
  record["handhelds"] = table_part(connected_devices, memory);
  record["waiting"] = waiting_part(shared.delivery, limits);
  record["today"] = today_part(memory);
  record["log"] = log_part();
  record["problems"] = problems_of(record, limits);
  if (!record["problems"].empty()) record["state"] = "attention";
  return record;
}

}  // namespace hs
