#include "server/metrics.h"

#include "core/users.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

namespace hs {
namespace {

// The exposition as it is written: a family's HELP and TYPE lines, then its
// samples, one a line.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;  // our own texts: no backslash or line feed to escape
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // `labels`: name and value pairs, the values as they are (escaped here).
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              std::string_view value) {
    text_ += name;
    if (labels.size() > 0) {
      text_ += '{';
      const char* comma = "";
      for (const auto& [label, label_value] : labels) {
        text_ += comma;
        text_ += label;
        text_ += "=\"";
        escape_into(label_value);
        text_ += '"';
        comma = ",";
      }
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  std::string take() { return std::move(text_); }

 private:
  // A label value may hold any UTF-8; backslash, double quote and line
  // feed are escaped, as the format asks.
  void escape_into(std::string_view value) {
    for (char c : value) {
      if (c == '\\') text_ += "\\\\";
      else if (c == '"') text_ += "\\\"";
      else if (c == '\n') text_ += "\\n";
      else text_ += c;
    }
  }

  std::string text_;
};

std::string number(std::uint64_t value) { return std::to_string(value); }

// The shortest text that reads back as the same double.
std::string number(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

// What the registry holds now: connections by kind, the handhelds' bytes,
// the exchange steps under way.
struct Connections {
  std::uint64_t handhelds = 0;
  std::uint64_t managers = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::map<std::string, std::uint64_t> steps;
};

Connections connections_now() {
  Connections out;
  for (const User& user : USERS) {
    const Connection& connection = *user.connection;
    if (value_or(*user.session, "path", "") == "api") {
      ++out.managers;
      continue;
    }
    ++out.handhelds;
    out.bytes_up += connection.bytes_in;
    out.bytes_down += connection.bytes_out;
    if (connection.watch.running) ++out.steps[connection.watch.step];
  }
  return out;
}

void exchange_families(Exposition& out, const RunFigures& run, const Connections& now) {
  out.family("handheld_server_exchanges_total", "counter", "Exchanges ended since the start, by result.");
  // Every known result from the start, so that a rate never misses its
  // first exchange; a result of another name as it comes.
  std::map<std::string, std::uint64_t, std::less<>> results;
  for (std::string_view known : {exchange_result::DONE, exchange_result::FAILED, exchange_result::REFUSED,
                                 exchange_result::BLOCKED})
    results.emplace(std::string(known), 0);
  for (const auto& [result, count] : run.results) results[result] = count;
  for (const auto& [result, count] : results)
    out.sample("handheld_server_exchanges_total", {{"result", result}}, number(count));

  out.family("handheld_server_exchange_duration_seconds", "histogram",
             "Duration of the exchanges ended since the start, whatever their result.");
  const SecondsHistogram& durations = run.durations;
  for (std::size_t i = 0; i < EXCHANGE_SECONDS_BUCKETS.size(); ++i)
    out.sample("handheld_server_exchange_duration_seconds_bucket", {{"le", number(EXCHANGE_SECONDS_BUCKETS[i])}},
               number(durations.cumulative(i)));
  out.sample("handheld_server_exchange_duration_seconds_bucket", {{"le", "+Inf"}}, number(durations.count));
  out.sample("handheld_server_exchange_duration_seconds_sum", {}, number(durations.sum));
  out.sample("handheld_server_exchange_duration_seconds_count", {}, number(durations.count));

  out.family("handheld_server_exchange_steps", "gauge", "Exchanges under way, by the step each is at.");
  for (const auto& [step, count] : now.steps) out.sample("handheld_server_exchange_steps", {{"step", step}}, number(count));
}

void traffic_families(Exposition& out, const RunFigures& run, const Connections& now) {
  out.family("handheld_server_received_bytes_total", "counter",
             "Bytes of message payload received from handhelds (up) since the start.");
  out.sample("handheld_server_received_bytes_total", {}, number(run.gone_bytes_up + now.bytes_up));
  out.family("handheld_server_sent_bytes_total", "counter",
             "Bytes of message payload sent to handhelds (down) since the start.");
  out.sample("handheld_server_sent_bytes_total", {}, number(run.gone_bytes_down + now.bytes_down));

  out.family("handheld_server_connected_handhelds", "gauge", "Handheld connections open now.");
  out.sample("handheld_server_connected_handhelds", {}, number(now.handhelds));
  out.family("handheld_server_connected_management_clients", "gauge", "Management client connections open now.");
  out.sample("handheld_server_connected_management_clients", {}, number(now.managers));
}

void delivery_families(Exposition& out, SharedState& shared) {
  out.family("handheld_server_outbox_documents", "gauge",
             "Closed documents waiting in the outbox for the accounting side.");
  out.sample("handheld_server_outbox_documents", {},
             number(static_cast<std::uint64_t>(shared.delivery.outbox().figures().documents)));
  out.family("handheld_server_orders_writer_failures_total", "counter",
             "Failures of the orders writer since the start, each failed attempt counted.");
  out.sample("handheld_server_orders_writer_failures_total", {},
             number(shared.delivery.files().orders_writer().failures()));

  const StoppableThreads::Outcomes wakeups = shared.wakeups.outcomes();
  out.family("handheld_server_wakeups_sent_total", "counter",
             "Wake-up requests a handheld received and answered, since the start.");
  out.sample("handheld_server_wakeups_sent_total", {}, number(wakeups.done));
  out.family("handheld_server_wakeups_failed_total", "counter",
             "Wake-up attempts that failed (no address, no connection, no answer), since the start.");
  out.sample("handheld_server_wakeups_failed_total", {}, number(wakeups.failed));
}

}  // namespace

std::string metrics_text(SharedState& shared) {
  Exposition out;
  out.family("handheld_server_start_time_seconds", "gauge", "When the server started, in Unix seconds.");
  const double started =
      std::chrono::duration<double>(shared.started.time_since_epoch()).count();
  out.sample("handheld_server_start_time_seconds", {}, number(started));
  const Connections now = connections_now();
  const RunFigures& run = shared.history.run();
  exchange_families(out, run, now);
  traffic_families(out, run, now);
  delivery_families(out, shared);
  return out.take();
}

}  // namespace hs
