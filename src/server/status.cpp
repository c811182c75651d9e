#include "server/status.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/users.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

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

json connections_part(std::set<std::string>& connected_devices) {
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
      item["step_seconds"] = seconds_between(watch.step_since, now);
      item["exchange_seconds"] = seconds_between(watch.started_steady, now);
      const std::uint64_t in = connection.bytes_in, out = connection.bytes_out;
      item["bytes_up"] = in - std::min(in, watch.bytes_in_at_start);
      item["bytes_down"] = out - std::min(out, watch.bytes_out_at_start);
    } else {
      item["step"] = nullptr;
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
    item["last_exchange"] = last != memory.last_exchange.end() ? last->second : json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

json waiting_part(Delivery& delivery) {
  OutboxFigures figures = delivery.outbox().figures();
  json outbox = json::object();
  outbox["documents"] = figures.documents;
  outbox["entries"] = figures.entries;
  outbox["oldest"] = figures.oldest.empty() ? json(nullptr) : json(figures.oldest);
  outbox["by_mode"] = json::object();
  for (const auto& [mode, documents] : figures.documents_by_mode) outbox["by_mode"][mode] = documents;
  json writer = json::object();
  const QueueWriter& orders = delivery.files().orders_writer();
  writer["queued"] = orders.pending();
  std::optional<QueueWriter::Failure> failure = orders.last_failure();
  writer["last_failure"] = failure ? json{{"time", shown_time(failure->time)}, {"text", failure->text}} : json(nullptr);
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

json log_part() {
  json out = json::array();
  for (const RecentLine& line : recent_problem_lines())
    out.push_back({{"time", line.time}, {"kind", line.kind == LogKind::error ? "error" : "warning"}, {"text", line.text}});
  return out;
}

}  // namespace

json status_record(SharedState& shared, const std::string& listen_address, const json& access) {
  const HistoryMemory& memory = shared.history.memory();
  std::set<std::string> connected_devices;
  json record = json::object();
  record["server"] = server_part(listen_address);
  record["server"]["access"] = access;
  record["connections"] = connections_part(connected_devices);
  record["handhelds"] = table_part(connected_devices, memory);
  record["waiting"] = waiting_part(shared.delivery);
  record["today"] = today_part(memory);
  record["log"] = log_part();
  return record;
}

}  // namespace hs
