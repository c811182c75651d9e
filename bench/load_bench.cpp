// Many handhelds at once against the real server executable on loopback:
// simulated handhelds stay connected while a fixed number of them exchange
// at a time with generated databases of a few thousand goods, until the
// wanted number of exchanges has completed; a management client lists the
// handhelds every second meanwhile and times each reply. One exchange
// alone comes first, as the baseline of the same run.
//
// Prints the exchanges completed and failed, the wall time of one exchange
// alone and of the run, exchanges per second, the closed documents sent in
// the databases against those found in the orders file, the management
// reply latency under load (median, p99, max) against the same server idle,
// and the server's peak memory against its idle peak. Exits non-zero when an
// exchange failed, a document went missing, or the server (built with a
// sanitizer) reported a finding or did not stop cleanly.
//
// The full-catalogue mode (--goods N) gives every handheld a database of N
// goods and the exchange files N goods, as at the start of a shift; the
// management client then lists every 20 ms, and the peak memory is set
// against the bytes of the databases in flight.
//
//   build/bench/bench_load [--goods N] [--poll-status] [--echo] [--tls] [handhelds=100] [at_a_time=20] [exchanges=200]
//   build/bench/bench_load --goods 200000 8 8 8
//   build/bench/bench_load --goods 200000 15 15 15   (wall / (server CPU / cores))
//
// --tls: the server also has a certificate (made with openssl in the run's
// folder); after the run in clear the same run goes over TLS, in clear and
// over TLS again, the handhelds reconnecting for each, and the best over
// TLS is set against the best in clear.
//
// --echo: the server prints every log line on its console, as it does
// unless its settings say otherwise (the run is otherwise without echo,
// the console showing only the goods lines).
//
// --poll-status: a reader of the status page fetches /status.json ten
// times a second in every other window of STATUS_WINDOW during the run;
// the listing latency is then printed for the windows with and without it,
// and the status.json replies' own latency.
#include "core/base64.h"
#include "files/json_files.h"
#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/http_get.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace hs;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Whole run bound: the bench stops by itself even when the server hangs.
constexpr auto RUN_LIMIT = minutes(10);
constexpr auto EXCHANGE_IDLE_LIMIT = seconds(120);  // one exchange can wait behind 19 others
constexpr auto LISTING_INTERVAL = seconds(1);
constexpr auto CATALOGUE_LISTING_INTERVAL = milliseconds(20);
constexpr int IDLE_LISTINGS = 10;
constexpr auto STATUS_POLL_INTERVAL = milliseconds(100);
// Short windows, so both halves see every phase of the exchanges alike
// (uploads, synchronisations) rather than one half catching the uploads.
constexpr auto STATUS_WINDOW = milliseconds(500);

// Whether the status page is being polled at `t` (every other window
// from `t0`).
bool status_window(steady_clock::time_point t0, steady_clock::time_point t) {
  return (duration_cast<milliseconds>(t - t0) / duration_cast<milliseconds>(STATUS_WINDOW)) % 2 == 1;
}

// One database variant a handheld sends: its bytes and its closed documents.
struct Variant {
  std::string bytes;
  long closed = 0;
};

std::vector<Variant> make_variants(const fs::path& scratch, int goods) {
  std::vector<Variant> out;
  if (goods > 0) {
    Variant v;
    v.bytes = test::handheld_db_bytes(scratch, "--goods " + std::to_string(goods) +
                                                   " --serials 1000 --packages 2000 --cells 500 --users 20 --closed-docs 20"
                                                   " --open-docs 20 --lines 20 --seed 3");
    v.closed = test::query_rows_of_bytes(scratch, v.bytes, "SELECT count(*) FROM DOCUMENTS WHERE closed = 1")[0][0];
    out.push_back(std::move(v));
    return out;
  }
  for (int i = 0; i < 5; ++i) {
    Variant v;
    v.bytes = test::handheld_db_bytes(scratch, "--goods 3000 --serials 100 --packages 100 --cells 50 --users 5 --closed-docs " +
                                                   std::to_string(5 + 3 * i) + " --open-docs 5 --lines 20 --seed " +
                                                   std::to_string(101 + i));
    v.closed = test::query_rows_of_bytes(scratch, v.bytes, "SELECT count(*) FROM DOCUMENTS WHERE closed = 1")[0][0];
    out.push_back(std::move(v));
  }
  return out;
}

// The management client: one get_handhelds a second, each reply timed.
// Connection-count broadcasts in between are skipped.
class Lister {
 public:
  Lister(unsigned short port, milliseconds interval) : client_(port, "/api"), interval_(interval) {}

  // One request and its reply; the reply time in milliseconds.
  double list_once() {
    auto t0 = steady_clock::now();
    client_.send_json({{"action", "get_handhelds"}});
    for (;;) {
      json message = client_.read_json(seconds(60));
      if (message.value("action", json()) != "users") break;
    }
    return duration<double, std::milli>(steady_clock::now() - t0).count();
  }

  // Lists every interval until `stop`; returns the reply times, and the
  // moment each listing started in `started` when given.
  std::vector<double> run_until(const std::atomic<bool>& stop, std::vector<steady_clock::time_point>* started = nullptr) {
    std::vector<double> times;
    auto next = steady_clock::now();
    while (!stop) {
      if (started) started->push_back(steady_clock::now());
      times.push_back(list_once());
      next += interval_;
      while (!stop && steady_clock::now() < next) std::this_thread::sleep_for(milliseconds(1));
    }
    return times;
  }

 private:
  test::WsClient client_;
  milliseconds interval_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string tail_of(const fs::path& path, std::size_t bytes) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "";
  std::string text = test::read_file(path);
  return text.substr(text.size() > bytes ? text.size() - bytes : 0);
}

// The cores process `pid` may run on.
int server_cores(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool poll_status = std::erase(args, "--poll-status") > 0;
  const bool echo = std::erase(args, "--echo") > 0;
  const bool tls = std::erase(args, "--tls") > 0;
  int goods = 0;  // 0: the small databases
  if (auto at = std::find(args.begin(), args.end(), "--goods"); at != args.end() && at + 1 != args.end()) {
    goods = std::stoi(*(at + 1));
    args.erase(at, at + 2);
  }
  const int handhelds = args.size() > 0 ? std::stoi(args[0]) : 100;
  const int at_a_time = std::min(handhelds, args.size() > 1 ? std::stoi(args[1]) : 20);
  const int exchanges = args.size() > 2 ? std::stoi(args[2]) : 200;
  const auto run_deadline = steady_clock::now() + RUN_LIMIT;

  test::TempDir dir;
  const unsigned short port = test::free_port();
  // The start-up wake-up goes to a loopback port nobody listens on, so each
  // entry is refused at once and the table still lists 100 known handhelds.
  const unsigned short wake_port = test::free_port();
  json table = json::object();
  for (int i = 0; i < handhelds; ++i) {
    std::string id = "load-" + std::to_string(i);
    table[id] = {{"ip", "127.0.0.1"}, {"port", wake_port}, {"deviceId", id}, {"title", "Терминал " + std::to_string(i)}};
  }
  json extra = {{"server", {{"logging", {{"syslog", echo}}}}}, {"equipment", {{"handhelds", table}}}};
  std::optional<test::ClientTls> client_tls;
  if (tls) {
    extra["server"]["tls"] = test::make_certificate(dir.path());
    client_tls = test::ClientTls{extra["server"]["tls"]["certificate"].get<std::string>()};
  }
  test::write_server_files(dir.path(), test::test_settings(port, extra));
  fs::create_directories(dir / "goods");
  if (goods > 0) {
    std::cerr << "making the database and the exchange files of " << goods << " goods...\n";
    test::make_handheld_db("--exchange-dir '" + (dir / "goods").string() + "' --goods " + std::to_string(goods) +
                           " --in-goods " + std::to_string(goods) +
                           " --in-orders 100 --in-lines 20 --in-users 100 --in-cells 500 --seed 3");
  } else {
    test::make_handheld_db("--exchange-dir '" + (dir / "goods").string() +
                           "' --goods 3000 --in-goods 3000 --in-orders 10 --in-lines 10 --in-users 5 --in-cells 50 --seed 7");
  }
  const std::vector<Variant> variants = make_variants(dir.path(), goods);
  // A database-sized reply is made once; each exchange sends a copy.
  std::vector<std::string> read_replies;
  if (goods > 0)
    for (const Variant& v : variants) read_replies.push_back(message_text(json{{"success", true}, {"data", base64_encode(v.bytes)}}));

  test::ServerProcess server(dir.path());
  server.start();

  std::vector<std::unique_ptr<test::HandheldSim>> sims;
  for (int i = 0; i < handhelds; ++i) sims.push_back(std::make_unique<test::HandheldSim>(port, "load-" + std::to_string(i)));
  Lister lister(port, goods > 0 ? CATALOGUE_LISTING_INTERVAL : LISTING_INTERVAL);

  // Baseline: the same listing while the server has nothing else to do.
  std::vector<double> idle_times;
  for (int i = 0; i < IDLE_LISTINGS; ++i) idle_times.push_back(lister.list_once());
  const long idle_kb = test::vm_hwm_kb(server.pid());
  // The status record's own cost: every handheld and the table in it.
  std::vector<double> status_idle_times;
  for (int i = 0; poll_status && i < 20; ++i) {
    auto t = steady_clock::now();
    test::http_request(port, "/status.json");
    status_idle_times.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
  }
  std::atomic<bool> status_failed{false};

  std::atomic<long> extracted{0};
  std::atomic<long> reported{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;

  // One exchange on a handheld; false when it failed.
  auto exchange_on = [&](test::HandheldSim& sim, int job) {
    const std::size_t which = static_cast<std::size_t>(job) % variants.size();
    const Variant& variant = variants[which];
    sim.files.clear();
    sim.files["DataBase.db"] = variant.bytes;
    sim.commands.clear();
    sim.others.clear();
    if (goods > 0) {
      // The device's own work (a reply of the database's size, reading
      // the parts) stays out of the figures.
      sim.keep_commands = false;
      sim.intercept_text = [&, which](const json& command) -> std::optional<std::string> {
        if (command["command"] == "readFile") return read_replies[which];
        return std::nullopt;
      };
      sim.intercept_raw = [](const std::string& text) -> std::optional<std::string> {
        if (text.substr(0, 200).find("\"command\": \"writeFile\"") == std::string::npos) return std::nullopt;
        return std::string("{\"success\": true}");
      };
    }
    extracted += variant.closed;
    if (sim.run_exchange(EXCHANGE_IDLE_LIMIT)) {
      const json& orders_out = sim.session()["orders_out"];
      reported += static_cast<long>(orders_out.is_array() ? orders_out.size() : 0);
      return true;
    }
    std::lock_guard lock(failures_mutex);
    failures.push_back("exchange " + std::to_string(job) + ": " + sim.last_error() + " after " +
                       std::to_string(sim.commands.size()) + " commands");
    return false;
  };

  // A phase: `count` exchanges, `width` at a time, with the management
  // client listing meanwhile. Each worker owns the handhelds w, w + width,
  // ... (a simulated handheld is single-threaded) and runs exchanges on
  // them in turn until the shared count of started exchanges is reached.
  struct Phase {
    double wall_s = 0;
    int completed = 0;
    std::vector<double> listing_ms;
    std::vector<steady_clock::time_point> listed_at;
    steady_clock::time_point t0;
    std::vector<double> status_ms;
  };
  // `poll`: the status page is read meanwhile (--poll-status).
  auto run_phase = [&](int count, int width, bool poll) -> Phase {
    Phase phase;
    phase.t0 = steady_clock::now();
    std::atomic<bool> stop_listing{false};
    std::thread listing([&] {
      try {
        phase.listing_ms = lister.run_until(stop_listing, &phase.listed_at);
      } catch (const std::exception& e) {
        std::cerr << "management client failed: " << e.what() << "\n";
      }
    });
    std::thread status_reader([&] {
      if (!poll) return;
      for (auto next = steady_clock::now(); !stop_listing; next += STATUS_POLL_INTERVAL) {
        std::this_thread::sleep_until(next);
        if (!status_window(phase.t0, steady_clock::now())) continue;
        auto t = steady_clock::now();
        try {
          if (test::http_request(port, "/status.json").status != 200) status_failed = true;
        } catch (const std::exception&) {
          status_failed = true;
        }
        phase.status_ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
      }
    });
    std::atomic<int> started{0};
    std::atomic<int> completed{0};
    auto t0 = steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < width; ++w) {
      workers.emplace_back([&, w] {
        for (int turn = 0;; ++turn) {
          if (steady_clock::now() > run_deadline) return;
          int job = started++;
          if (job >= count) return;
          int owned = (handhelds - w + width - 1) / width;
          if (exchange_on(*sims[static_cast<std::size_t>(w + (turn % owned) * width)], job)) ++completed;
        }
      });
    }
    for (auto& t : workers) t.join();
    phase.wall_s = duration<double>(steady_clock::now() - t0).count();
    phase.completed = completed;
    stop_listing = true;
    listing.join();
    status_reader.join();
    return phase;
  };

  // One exchange alone: the baseline of this run.
  const Phase alone = run_phase(1, 1, false);
  const long alone_kb = test::vm_hwm_kb(server.pid());

  const std::string process_stat = "/proc/" + std::to_string(server.pid()) + "/stat";
  const std::string loop_stat = "/proc/" + std::to_string(server.pid()) + "/task/" + std::to_string(server.pid()) + "/stat";
  const double cpu_before = test::cpu_seconds(process_stat);
  const int cores = server_cores(server.pid());
  const double loop_before = test::cpu_seconds(loop_stat);
  const Phase load = run_phase(exchanges, at_a_time, poll_status);
  const double exchange_s = load.wall_s;
  const double server_cpu_s = test::cpu_seconds(process_stat) - cpu_before;
  const double loop_cpu_s = test::cpu_seconds(loop_stat) - loop_before;
  const std::vector<double>& load_times = load.listing_ms;
  // The same run with every handheld over TLS, then in clear again, then
  // over TLS again (the handhelds reconnecting each time): the best of each
  // kind, as other work on the machine slows one run or another.
  int tls_completed = 0;
  double tls_best_s = 1e9, plain_best_s = exchange_s;
  for (int round = 0; tls && round < 3; ++round) {
    const bool over_tls = round != 1;
    sims.clear();
    for (int i = 0; i < handhelds; ++i)
      sims.push_back(std::make_unique<test::HandheldSim>(port, "load-" + std::to_string(i),
                                                         over_tls ? client_tls : std::nullopt));
    const Phase again = run_phase(exchanges, at_a_time, false);
    tls_completed += again.completed;
    double& best = over_tls ? tls_best_s : plain_best_s;
    best = std::min(best, again.wall_s);
  }

  // The orders writer runs on its own thread: wait for it to catch up.
  const fs::path orders_file = dir / "goods" / "orders_out.json";
  long delivered = 0;
  auto settle_deadline = std::min(run_deadline, steady_clock::now() + seconds(60));
  for (;;) {
    std::error_code ec;
    if (fs::exists(orders_file, ec)) {
      json written = load_json_binary(orders_file, "windows-1251");
      delivered = written.is_array() ? static_cast<long>(written.size()) : 0;
    }
    if (delivered >= extracted || steady_clock::now() > settle_deadline) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::size_t outbox_left = 0;
  std::error_code ec;
  if (fs::is_directory(dir / "goods" / "outbox", ec))
    for (const auto& entry : fs::directory_iterator(dir / "goods" / "outbox", ec)) outbox_left += entry.is_regular_file();
  const long peak_kb = test::vm_hwm_kb(server.pid());
  const bool server_alive = server.running();
  server.signal(SIGTERM);
  const std::optional<int> exit_status = server.wait_exit();
  // Built with a sanitizer, the server reports what it found on its console.
  const std::string console = server.output();
  const bool sanitizer_report =
      console.find("Sanitizer") != std::string::npos || console.find("runtime error:") != std::string::npos;

  auto max_of = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  if (goods > 0)
    std::printf("full catalogue:                 databases of %d goods (%.1f MB), exchange files of %d goods\n", goods,
                variants[0].bytes.size() / 1e6, goods);
  std::printf("handhelds connected:            %d (+1 management client), %d exchanging at a time\n", handhelds,
              at_a_time);
  std::printf("one exchange alone:             %.2f s\n", alone.wall_s);
  std::printf("exchanges completed:            %d of %d (%zu failed) in %.2f s, %.1f exchanges/s\n", load.completed,
              exchanges, failures.size(), exchange_s, load.completed / exchange_s);
  std::printf("run / one alone:                %.2f (%d exchanges, %d at a time)\n", exchange_s / alone.wall_s, exchanges,
              at_a_time);
  if (tls)
    std::printf("the same run, best of two:      over TLS %.2f s, in clear %.2f s; over TLS / in clear %.2f"
                "  (goal <= 1.2)\n",
                tls_best_s, plain_best_s, tls_best_s / plain_best_s);
  // The event-loop thread's share is the time other messages had to wait
  // for; the rest is the worker pool, the orders writer and the wake-up
  // threads.
  std::printf("server CPU during exchanges:    %.1f s, event-loop thread %.1f s (busy %.0f%% of the time)\n",
              server_cpu_s, loop_cpu_s, 100 * loop_cpu_s / exchange_s);
  // The wall time against the least the server's CPU time allows on the
  // cores it may use (1.00: every one of them busy throughout), e.g. for
  // 15 full-catalogue exchanges at once: --goods 200000 15 15 15.
  std::printf("wall / (server CPU / cores):    %.2f (%d cores)\n", exchange_s * cores / server_cpu_s, cores);
  std::printf("documents extracted:            %ld (closed documents in the databases sent)\n", extracted.load());
  std::printf("documents in the orders out:    %ld (reported to the handhelds' sessions)\n", reported.load());
  std::printf("documents delivered:            %ld (in the orders file)\n", delivered);
  std::printf("outbox entries left:            %zu\n", outbox_left);
  std::printf("listing replies under load:     %zu, median %.1f ms, p99 %.1f ms, max %.1f ms\n", load_times.size(),
              percentile(load_times, 0.5), percentile(load_times, 0.99), max_of(load_times));
  std::printf("listing replies, one alone:     %zu, median %.1f ms, p99 %.1f ms, max %.1f ms\n", alone.listing_ms.size(),
              percentile(alone.listing_ms, 0.5), percentile(alone.listing_ms, 0.99), max_of(alone.listing_ms));
  std::printf("listing replies idle:           %zu, median %.2f ms (baseline)\n", idle_times.size(),
              percentile(idle_times, 0.5));
  std::printf("median under load / idle:       %.0f\n", percentile(load_times, 0.5) / percentile(idle_times, 0.5));
  if (poll_status) {
    std::vector<double> with, without;
    for (std::size_t i = 0; i < load_times.size() && i < load.listed_at.size(); ++i)
      (status_window(load.t0, load.listed_at[i]) ? with : without).push_back(load_times[i]);
    auto line = [](const char* what, const std::vector<double>& times) {
      std::printf("%s%zu, median %.1f ms, p99 %.1f ms, max %.1f ms\n", what, times.size(), percentile(times, 0.5),
                  percentile(times, 0.99), times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
    };
    line("listing, status.json 10/s:      ", with);
    line("listing, status.json not read:  ", without);
    std::printf("median with / without:          %.2f\n", percentile(with, 0.5) / percentile(without, 0.5));
    line("status.json replies under load: ", load.status_ms);
    line("status.json replies idle:       ", status_idle_times);
  }
  std::printf("server peak memory:             %.1f MB (idle %.1f MB, ratio %.2f)\n", peak_kb / 1e3, idle_kb / 1e3,
              static_cast<double>(peak_kb) / static_cast<double>(idle_kb));
  if (goods > 0) {
    std::printf("peak memory after one alone:    %.1f MB = %.2f x its database\n", alone_kb / 1e3,
                alone_kb * 1e3 / static_cast<double>(variants[0].bytes.size()));
    const double in_flight = static_cast<double>(std::min(at_a_time, exchanges)) * static_cast<double>(variants[0].bytes.size());
    std::printf("peak memory / databases in flight: %.2f (%d x %.1f MB)\n", peak_kb * 1e3 / in_flight,
                std::min(at_a_time, exchanges), variants[0].bytes.size() / 1e6);
  }

  const int wanted = exchanges + 1 + (tls ? 3 * exchanges : 0);
  bool ok = failures.empty() && load.completed + alone.completed + tls_completed == wanted && delivered == extracted && server_alive &&
            !load_times.empty() && !sanitizer_report && exit_status == SIGTERM && !status_failed;
  if (status_failed) std::fprintf(stderr, "a status.json request failed\n");
  for (const auto& f : failures) std::fprintf(stderr, "FAILED %s\n", f.c_str());
  if (!server_alive) std::fprintf(stderr, "the server died during the run\n");
  if (exit_status != SIGTERM) std::fprintf(stderr, "the server did not stop with status 15 on SIGTERM\n");
  if (sanitizer_report) std::cerr << "--- server console ---\n" << console.substr(0, 20000) << "\n";
  if (!ok) std::cerr << "--- server log (tail) ---\n" << tail_of(dir / "log" / "log.log", 4000) << "\n";
  return ok ? 0 : 1;
}
