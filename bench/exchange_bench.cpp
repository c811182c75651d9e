// Full exchanges of a large handheld database (about 100 MB) with the real
// server on loopback, against 200,000-goods JSON exchange files: the first
// after the server starts, then the same device again (a server that has
// run a while). Prints the time of each phase as the handheld sees it and
// the server's peak memory. Floor in the same run, after each exchange
// (best of three): the same bytes sent both ways over a WebSocket on this
// machine (the device's readFile reply up in one message, the server's
// upload messages back down, each acknowledged), to a receiver that does
// nothing else. A second floor sends down only the
// database's base64 text in parts of the same size, without the session
// record each upload message carries. The device's own work (its copy of
// the database file, taking the parts) is left out.
//
//   build/bench/bench_exchange [--tls] [goods-in-database] [closed-documents]
//   (defaults 450000 goods, ~100 MB, and 200 closed documents of 50 lines:
//   the orders out ride in the session record of every upload part)
//
// With --tls the server also has a certificate (made with openssl in the
// run's folder), and the same device's exchange goes in clear and over TLS
// in turns, twice each after a first one in clear; it prints each and the
// best over TLS against the best in clear, without the floors.
#include "core/base64.h"
#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/server_process.h"
#include "support/ws_client.h"
#include "support/temp_dir.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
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
// the down messages, waiting for an acknowledgement of each.
struct Floor {
  double up_s = 0, down_s = 0;
};

Floor measure_floor(const std::string& up_text, const std::vector<std::string>& down) {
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
    for (const std::string& text : down) {
      ws.write(net::buffer(text));
      beast::flat_buffer ack;
      ws.read(ack);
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
  for (std::size_t n = 0; n < down.size(); ++n) {
    client.read_text(120s);
    client.send_text("{\"success\": true}");
  }
  floor.down_s = seconds_since(t0);
  client.wait_closed(10s);
  server.join();
  return floor;
}

// The floor's best of three: the plain transfer's own time varies by tens
// of percent from run to run here.
Floor best_floor(const std::string& up_text, const std::vector<std::string>& down) {
  Floor best{1e9, 1e9};
  for (int i = 0; i < 3; ++i) {
    Floor f = measure_floor(up_text, down);
    best.up_s = std::min(best.up_s, f.up_s);
    best.down_s = std::min(best.down_s, f.down_s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool tls = std::erase(args, "--tls") > 0;
  int goods = args.size() > 0 ? std::stoi(args[0]) : 450000;
  int closed = args.size() > 1 ? std::stoi(args[1]) : 200;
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
  json extra = {{"server", {{"logging", {{"syslog", false}}}}}};
  std::optional<test::ClientTls> client_tls;
  if (tls) {
    extra["server"]["tls"] = test::make_certificate(dir.path());
    client_tls = test::ClientTls{extra["server"]["tls"]["certificate"].get<std::string>()};
  }
  test::write_server_files(dir.path(), test::test_settings(port, extra));
  test::ServerProcess server(dir.path());
  server.start();
  std::this_thread::sleep_for(300ms);

  // The device's answer to readFile, prepared before the clock starts and
  // handed over without a copy.
  const std::string read_reply = message_text(json{{"success", true}, {"data", base64_encode(db)}});
  long idle_kb = test::vm_hwm_kb(server.pid());

  // One exchange of the device's database as first made; the same device
  // comes again for the second.
  // Returns the exchange's whole time and the time without the
  // synchronisation and the device's own work.
  auto exchange = [&](const char* label, bool over_tls, bool floors) -> std::pair<double, double> {
    test::HandheldSim sim(port, "bench-hh", over_tls ? client_tls : std::nullopt);
    sim.files["DataBase.db"] = db;
    sim.keep_commands = false;
    std::string read_reply_sent = read_reply;
    std::vector<std::pair<std::string, steady_clock::time_point>> arrivals;
    double copy_s = 0, parts_s = 0;  // the device's own work (its file copy, the parts), left out
    sim.intercept_text = [&](const json& command) -> std::optional<std::string> {
      const std::string name = command["command"].get<std::string>();
      arrivals.emplace_back(name, steady_clock::now());
      if (name == "readFile") return std::move(read_reply_sent);
      if (name == "copyFile") {
        auto t = steady_clock::now();
        sim.files[command["dest"].get<std::string>()] = sim.files.at(command["name"].get<std::string>());
        copy_s += seconds_since(t);
        return std::string("{\"success\": true}");
      }
      return std::nullopt;
    };
    // The upload's parts: only the data is taken, without parsing the rest
    // of each message.
    std::string uploaded;
    std::vector<std::string> upload_messages;  // for the floor
    sim.intercept_raw = [&](const std::string& text) -> std::optional<std::string> {
      if (text.substr(0, 200).find("\"command\": \"writeFile\"") == std::string::npos) return std::nullopt;
      auto t = steady_clock::now();
      arrivals.emplace_back("writeFile", t);
      std::size_t start = text.rfind("\"data\": \"") + 9;
      std::size_t end = text.find('"', start);
      uploaded.append(text, start, end - start);
      upload_messages.push_back(text);
      parts_s += seconds_since(t);
      return std::string("{\"success\": true}");
    };
    auto t_start = steady_clock::now();
    sim.send_start_request();
    if (!sim.serve(300s)) throw std::runtime_error("exchange failed: " + sim.last_error());
    double total_s = seconds_since(t_start);

    // Phase boundaries by the commands' arrival at the device.
    auto at = [&](const std::string& name, int nth) {
      for (const auto& [n, t] : arrivals)
        if (n == name && nth-- == 0) return t;
      throw std::runtime_error("no command " + name);
    };
    auto between = [](steady_clock::time_point a, steady_clock::time_point b) {
      return duration<double>(b - a).count();
    };
    double pull_s = between(at("readFile", 0), at("closeFile", 0));     // send, receive, parse, decode, write
    double sync_s = between(at("removeFile", 0), at("createFile", 0));  // synchronisation
    double push_s = between(at("createFile", 0), at("closeFile", 1)) - parts_s;  // encode and send the parts
    double other_s = total_s - pull_s - sync_s - push_s - parts_s - copy_s;

    double served_s = total_s - sync_s - parts_s - copy_s;
    if (!floors) {
      std::printf("%-28s whole %.3f s   without the synchronisation %.3f s   (pull %.3f s, push %.3f s)\n", label,
                  total_s, served_s, pull_s, push_s);
      return {total_s, served_s};
    }
    // The floors, after the exchange beside the idle server.
    std::size_t pushed_chars = uploaded.size();
    Floor floor = best_floor(read_reply, upload_messages);
    std::vector<std::string> data_parts;
    for (std::size_t at = 0; at == 0 || at < pushed_chars; at += PART) data_parts.push_back(uploaded.substr(at, PART));
    Floor data_floor = best_floor(read_reply, data_parts);
    std::size_t down_bytes = 0;
    for (const std::string& text : upload_messages) down_bytes += text.size();
    std::printf("%s\n", label);
    std::printf("  pushed back %.1f MB\n", base64_decode_lenient(uploaded).size() / 1e6);
    std::printf("  pull (receive + parse + decode + write): %.3f s   floor up   %.3f s   ratio %.2f\n", pull_s,
                floor.up_s, pull_s / floor.up_s);
    std::printf("  push (encode + send %zu parts, %.1f MB):  %.3f s   floor down %.3f s   ratio %.2f\n",
                upload_messages.size(), down_bytes / 1e6, push_s, floor.down_s, push_s / floor.down_s);
    std::printf("  synchronisation (not part of the goal):  %.3f s\n", sync_s);
    std::printf("  other steps:                             %.3f s   (the device's own work, %.3f s, left out)\n",
                other_s, copy_s + parts_s);
    std::printf("  everything but the synchronisation / floor: %.2f  (goal <= 2.0)\n",
                served_s / (floor.up_s + floor.down_s));
    std::printf("    against a floor sending down only the base64 text (%.1f MB): down %.3f s, ratio %.2f\n",
                pushed_chars / 1e6, data_floor.down_s,
                served_s / (std::min(floor.up_s, data_floor.up_s) + data_floor.down_s));
    return {total_s, served_s};
  };

  std::printf("database: %.1f MB (%zu bytes), %d closed documents\n", db.size() / 1e6, db.size(), closed);
  if (tls) {
    exchange("first exchange, in clear:", false, false);
    std::pair<double, double> plain{1e9, 1e9}, secure{1e9, 1e9};
    for (int i = 0; i < 2; ++i) {
      auto p = exchange("in clear:", false, false);
      auto t = exchange("over TLS:", true, false);
      plain = {std::min(plain.first, p.first), std::min(plain.second, p.second)};
      secure = {std::min(secure.first, t.first), std::min(secure.second, t.second)};
    }
    std::printf("over TLS / in clear (best of two each): whole exchange %.2f, without the synchronisation %.2f"
                "  (goal <= 1.3)\n",
                secure.first / plain.first, secure.second / plain.second);
  } else {
    exchange("first exchange after the start:", false, true);
    exchange("second exchange of the same device:", false, true);
  }
  long peak_kb = test::vm_hwm_kb(server.pid());
  server.signal(SIGTERM);
  server.wait_exit();
  std::printf("server peak memory: %.0f MB (idle %.0f MB) = %.2f x the database  (goal <= 5.0)\n", peak_kb / 1e3,
              idle_kb / 1e3, peak_kb * 1e3 / db.size());
  return 0;
}
