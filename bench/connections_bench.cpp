// Opening and closing many idle connections against the real server
// executable on loopback. Each run starts a fresh server, opens the
// connections one after the other (each takes its count broadcast and its
// welcome, then stays idle and reads nothing more), closes them all, and
// waits until a probe connection sees a count of 1. Baseline in the same
// run: the same with a tenth of the connections. Prints wall time and the
// server's CPU time (user + system, from /proc) for each run, and the
// ratios of their medians over a few rounds, the two taken in turns (a
// baseline run is short, so one busy moment can halve or double it).
//
//   build/bench/bench_connections [connections=2000] [baseline=200] [rounds=3]
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hs;
using namespace std::chrono;

namespace {

struct Figures {
  double open_s = 0, close_s = 0, open_cpu_s = 0, close_cpu_s = 0;
  double wall() const { return open_s + close_s; }
  double cpu() const { return open_cpu_s + close_cpu_s; }
};

Figures run(int connections) {
  test::TempDir dir;
  unsigned short port = test::free_port();
  // Console echo and the INFO threshold as a site runs it; the console is a
  // pipe the bench drains.
  test::write_server_files(dir.path(), test::test_settings(port));
  test::ServerProcess server(dir.path());
  server.start();
  test::WsClient(port, "/api").read_json();  // listener up
  std::this_thread::sleep_for(300ms);

  Figures f;
  std::vector<std::unique_ptr<test::WsClient>> clients;
  clients.reserve(connections);
  double cpu0 = test::process_cpu_seconds(server.pid());
  auto t0 = steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    auto client = std::make_unique<test::WsClient>(port, "/tsd/bench-" + std::to_string(i));
    client->read_until_action("status", 60s);
    clients.push_back(std::move(client));
  }
  auto t1 = steady_clock::now();
  double cpu1 = test::process_cpu_seconds(server.pid());
  for (auto& client : clients) client->drop();
  // Done once a new peer is the only one registered.
  for (;;) {
    test::WsClient probe(port, "/api");
    if (probe.read_json(60s).value("count", 0) == 1) break;
    std::this_thread::sleep_for(5ms);
  }
  auto t2 = steady_clock::now();
  double cpu2 = test::process_cpu_seconds(server.pid());
  f.open_s = duration<double>(t1 - t0).count();
  f.close_s = duration<double>(t2 - t1).count();
  f.open_cpu_s = cpu1 - cpu0;
  f.close_cpu_s = cpu2 - cpu1;
  clients.clear();
  server.signal(SIGTERM);
  server.wait_exit(60s);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print(const char* name, int n, const Figures& f) {
  std::printf("%-9s %5d connections: open %.3f s (server CPU %.3f s), close %.3f s (server CPU %.3f s); "
              "total %.3f s, server CPU %.3f s\n",
              name, n, f.open_s, f.open_cpu_s, f.close_s, f.close_cpu_s, f.wall(), f.cpu());
}

}  // namespace

int main(int argc, char** argv) {
  int many = argc > 1 ? std::stoi(argv[1]) : 2000;
  int few = argc > 2 ? std::stoi(argv[2]) : 200;
  // Each connection takes a descriptor here and one in the server.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(many) + 100) {
    std::fprintf(stderr, "descriptor limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(limit.rlim_cur), many);
    return 1;
  }
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  std::vector<double> base_wall, base_cpu, big_wall, big_cpu;
  for (int r = 0; r < rounds; ++r) {
    for (bool baseline : {r % 2 == 0, r % 2 != 0}) {
      Figures f = run(baseline ? few : many);
      print(baseline ? "baseline" : "measured", baseline ? few : many, f);
      (baseline ? base_wall : big_wall).push_back(f.wall());
      (baseline ? base_cpu : big_cpu).push_back(f.cpu());
    }
  }
  double scale = static_cast<double>(many) / few;
  std::printf("%.0fx the connections: wall time %.2fx, server CPU %.2fx  (medians of %d; goal <= %.0fx)\n", scale,
              median(big_wall) / median(base_wall), median(big_cpu) / median(base_cpu), rounds, scale * 1.5);
  return 0;
}
