// A full exchange of a large handheld database (about 100 MB) with the real
// server on loopback, against 200,000-goods JSON exchange files. Prints the
// time of each phase as the handheld sees it and the server's peak memory.
// Floor in the same run: the same bytes sent both ways over a WebSocket on
// this machine (the database's base64 text up in one message, back down in
// parts of the same size, each part acknowledged), to a receiver that does
// nothing else.
//
//   build/bench/bench_exchange [goods-in-database] [closed-documents]
//   (defaults 450000 goods, ~100 MB, and 200 closed documents of 50 lines:
//   the orders out ride in the session record of every upload part)
#include "core/base64.h"
#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

using namespace hs;
using namespace std::chrono;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t PART = 1048576;

double seconds_since(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

// The floor: a receiver that reads one message, acknowledges it, then sends
// the same text back in parts, waiting for an acknowledgement of each.
struct Floor {
  double up_s = 0, down_s = 0;
};

Floor measure_floor(const std::string& up_text, std::size_t down_chars) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  unsigned short port = acceptor.local_endpoint().port();
  std::thread server([&] {
    net::ip::tcp::socket socket = acceptor.accept();
    websocket::stream<net::ip::tcp::socket> ws(std::move(socket));
    ws.read_message_max(0);
    ws.auto_fragment(false);
    ws.accept();
    beast::flat_buffer buffer;
    ws.read(buffer);
    ws.text(true);
    ws.write(net::buffer(std::string("{\"success\": true}")));
    std::string down(down_chars, 'A');
    for (std::size_t at = 0; at < down.size() || at == 0; at += PART) {
      ws.write(net::buffer(down.data() + at, std::min(PART, down.size() - at)));
      beast::flat_buffer ack;
      ws.read(ack);
      if (down.empty()) break;
    }
    ws.close(websocket::close_code::normal);
  });
  test::WsClient client(port, "/");
  Floor floor;
  auto t0 = steady_clock::now();
  client.send_text(up_text);
  client.read_text(120s);
  floor.up_s = seconds_since(t0);
  t0 = steady_clock::now();
  std::size_t received = 0;
  while (received < down_chars) {
    received += client.read_text(120s).size();
    client.send_text("{\"success\": true}");
  }
  floor.down_s = seconds_since(t0);
  client.wait_closed(10s);
  server.join();
  return floor;
}

}  // namespace

int main(int argc, char** argv) {
  int goods = argc > 1 ? std::stoi(argv[1]) : 450000;
  int closed = argc > 2 ? std::stoi(argv[2]) : 200;
  test::TempDir dir;
  std::cerr << "making the database and the exchange files...\n";
  std::string db = test::handheld_db_bytes(dir.path(), "--goods " + std::to_string(goods) +
                                                           " --serials 1000 --packages 2000 --closed-docs " +
                                                           std::to_string(closed) + " --open-docs 100 --lines 50 --seed 3");
  std::filesystem::create_directories(dir / "goods");
  test::make_handheld_db("--exchange-dir '" + (dir / "goods").string() +
                         "' --in-goods 200000 --in-orders 500 --in-lines 50 --in-users 1000 --in-cells 2000 --goods " +
                         std::to_string(goods) + " --seed 3");

  unsigned short port = test::free_port();
  test::write_server_files(dir.path(), test::test_settings(port, {{"server", {{"logging", {{"syslog", false}}}}}}));
  test::ServerProcess server(dir.path());
  server.start();
  std::this_thread::sleep_for(300ms);

  test::HandheldSim sim(port, "bench-hh");
  sim.files["DataBase.db"] = db;
  sim.keep_commands = false;
  // The device's answer to readFile, prepared before the clock starts.
  std::string read_reply =
      message_text(json{{"success", true}, {"data", base64_encode(db)}});
  std::map<std::string, steady_clock::time_point> first_seen;
  std::vector<std::pair<std::string, steady_clock::time_point>> arrivals;
  sim.intercept_text = [&](const json& command) -> std::optional<std::string> {
    arrivals.emplace_back(command["command"].get<std::string>(), steady_clock::now());
    if (command["command"] == "readFile") return read_reply;
    return std::nullopt;
  };
  // The upload's parts: only the data is taken, without parsing the rest of
  // each message (the device's own cost is not what is measured).
  std::string uploaded;
  double device_s = 0;  // the device's own work on the parts, left out of the push
  sim.intercept_raw = [&](const std::string& text) -> std::optional<std::string> {
    if (text.substr(0, 200).find("\"command\": \"writeFile\"") == std::string::npos)
      return std::nullopt;
    auto t = steady_clock::now();
    arrivals.emplace_back("writeFile", t);
    std::size_t start = text.rfind("\"data\": \"") + 9;
    std::size_t end = text.find('"', start);
    uploaded.append(text, start, end - start);
    device_s += seconds_since(t);
    return std::string("{\"success\": true}");
  };
  long idle_kb = test::vm_hwm_kb(server.pid());
  auto t_start = steady_clock::now();
  sim.send_start_request();
  if (!sim.serve(300s)) {
    std::cerr << "exchange failed: " << sim.last_error() << "\n";
    return 1;
  }
  double total_s = seconds_since(t_start);
  long peak_kb = test::vm_hwm_kb(server.pid());
  server.signal(SIGTERM);
  server.wait_exit();

  // Phase boundaries by the commands' arrival at the device.
  auto at = [&](const std::string& name, int nth) {
    for (const auto& [n, t] : arrivals)
      if (n == name && nth-- == 0) return t;
    throw std::runtime_error("no command " + name);
  };
  auto between = [](steady_clock::time_point a, steady_clock::time_point b) { return duration<double>(b - a).count(); };
  double pull_s = between(at("readFile", 0), at("closeFile", 0));        // send, receive, parse, decode, write
  double sync_s = between(at("removeFile", 0), at("createFile", 0));     // synchronisation
  double push_s = between(at("createFile", 0), at("closeFile", 1)) - device_s;  // encode and send the parts
  double other_s = total_s - pull_s - sync_s - push_s - device_s;

  std::size_t pushed_chars = uploaded.size();
  Floor floor = measure_floor(read_reply, pushed_chars);
  double mb = db.size() / 1e6;
  std::printf("database: %.1f MB (%zu bytes), %d closed documents, pushed back %.1f MB\n", mb, db.size(), closed,
              base64_decode_lenient(uploaded).size() / 1e6);
  std::printf("pull (receive + parse + decode + write): %.3f s   floor up   %.3f s   ratio %.2f\n", pull_s,
              floor.up_s, pull_s / floor.up_s);
  std::printf("push (encode + send %zu parts):           %.3f s   floor down %.3f s   ratio %.2f\n",
              (pushed_chars + PART - 1) / PART, push_s, floor.down_s, push_s / floor.down_s);
  std::printf("synchronisation (not part of the goal):   %.3f s\n", sync_s);
  std::printf("other steps:                              %.3f s   (the device's own work, %.3f s, left out)\n",
              other_s, device_s);
  std::printf("everything but the synchronisation / floor: %.2f  (goal <= 2.0)\n",
              (total_s - sync_s - device_s) / (floor.up_s + floor.down_s));
  std::printf("server peak memory: %.0f MB (idle %.0f MB) = %.2f x the database  (goal <= 5.0)\n", peak_kb / 1e3,
              idle_kb / 1e3, peak_kb * 1e3 / db.size());
  return 0;
}
