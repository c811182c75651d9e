// One message of 200 MB carrying a single base64 text member, sent to the
// real server executable on loopback. Baseline in the same run: the same
// bytes sent as a binary frame, which the server receives whole and then
// refuses without parsing. Prints receive time, receive+parse time, their
// ratio, and the server's peak memory against the message size.
//
//   build/bench/bench_ws_big_message [megabytes]
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

using namespace hs;
using namespace std::chrono;

namespace {

std::string base64_payload(std::size_t bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(bytes, 'A');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    c = alphabet[(x >> 16) & 63];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  test::TempDir dir;
  unsigned short port = test::free_port();
  test::write_server_files(dir.path(), test::test_settings(port, {{"server", {{"logging", {{"syslog", false}}}}}}));
  test::ServerProcess server(dir.path());
  server.start();
  if (!server.wait_for_output("", 1s)) return 1;
  std::this_thread::sleep_for(300ms);

  std::string prefix = "{\"action\": \"bench\", \"data\": \"";
  std::string message = prefix + base64_payload(megabytes * 1000 * 1000 - prefix.size() - 2) + "\"}";
  long idle_kb = test::vm_hwm_kb(server.pid());

  // Baseline: receive only.
  double receive_s;
  {
    test::WsClient client(port, "/api");
    client.read_json();
    client.read_json();
    auto t0 = steady_clock::now();
    client.send_binary(message);
    client.wait_closed(120s);
    receive_s = duration<double>(steady_clock::now() - t0).count();
  }
  long receive_kb = test::vm_hwm_kb(server.pid());

  // Receive and parse: an "/api" message with an unknown action is parsed
  // into a record, routed and answered.
  double full_s;
  {
    test::WsClient client(port, "/api");
    client.read_json();
    client.read_json();
    auto t0 = steady_clock::now();
    client.send_text(message);
    json reply = client.read_json(120s);
    full_s = duration<double>(steady_clock::now() - t0).count();
    if (reply.value("action", "") != "status") {
      std::cerr << "unexpected reply " << message_text(reply) << "\n";
      return 1;
    }
  }
  long full_kb = test::vm_hwm_kb(server.pid());
  server.signal(SIGTERM);
  server.wait_exit();

  double mb = static_cast<double>(message.size()) / 1e6;
  double parse_s = full_s - receive_s;
  std::printf("message: %.0f MB\n", mb);
  std::printf("receive only (baseline):   %.3f s  (%.0f MB/s)\n", receive_s, mb / receive_s);
  std::printf("receive + parse + reply:   %.3f s\n", full_s);
  std::printf("parse cost / receive cost: %.2f  (goal <= 1.0)\n", parse_s / receive_s);
  std::printf("server peak memory: idle %.0f MB, after receive %.0f MB, after parse %.0f MB\n", idle_kb / 1e3,
              receive_kb / 1e3, full_kb / 1e3);
  std::printf("peak memory / message:     %.2f  (goal <= 3.0)\n", full_kb * 1e3 / message.size());
  return 0;
}
