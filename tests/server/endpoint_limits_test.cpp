// What no peer may exhaust, against the real executable: descriptors, the
// memory of replies a peer does not read, and the memory of incoming
// messages across peers.
#include "server/ws_server.h"

#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;
using test::TempDir;
using test::WsClient;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A TCP connection that never says a word: it holds a descriptor in the
// server until the handshake times out.
int silent_socket(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class EndpointLimits : public test::LiveServer {
 protected:
  EndpointLimits() { expect_clean_stop_ = true; }
  void start(const json& connection = json::object(), std::optional<std::pair<unsigned long, unsigned long>> fds = {}) {
    start_server({{"server", {{"connection", connection}}}}, fds);
  }
  // Connects and takes the count broadcast and the welcome.
  std::unique_ptr<WsClient> join(const std::string& path) {
    auto client = std::make_unique<WsClient>(port_, path);
    client->read_until_action("status");
    return client;
  }
  // An "/api" request the router does not know: answered with a status.
  static std::string unknown_request(std::size_t padding) {
    return "{\"action\": \"no_such_action\", \"pad\": \"" + std::string(padding, 'p') + "\"}";
  }

};

TEST_F(EndpointLimits, SoftDescriptorLimitIsRaisedToTheHardOne) {
  start(json::object(), std::pair{64ul, 4096ul});
  std::ifstream in("/proc/" + std::to_string(server_->pid()) + "/limits");
  std::string line;
  while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
  }
  EXPECT_NE(std::string::npos, line.find("4096                 4096")) << line;
}

TEST_F(EndpointLimits, OutOfDescriptorsIsLoggedOnceWithoutSpinningAndOutlived) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens a pipe to check memory it reports on;
  // out of descriptors, it reports sound objects as bad.
  GTEST_SKIP() << "needs a server without sanitizers";
#endif
  start(json::object(), std::pair{64ul, 64ul});
  std::vector<int> sockets;
  for (int i = 0; i < 150; ++i)
    if (int fd = silent_socket(port_); fd >= 0) sockets.push_back(fd);
  ASSERT_TRUE(server_->wait_for_output("Cannot accept connections", 5s)) << server_->output();
  // Out of descriptors for a second: an accept loop that retried at once
  // would take a whole core.
  double cpu_before = test::process_cpu_seconds(server_->pid());
  std::this_thread::sleep_for(1s);
  double cpu = test::process_cpu_seconds(server_->pid()) - cpu_before;
  EXPECT_LT(cpu, 0.2);
  for (int fd : sockets) ::close(fd);

  std::unique_ptr<WsClient> api;
  try {
    api = join("/api");
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << server_->output();
  }
  api->send_text(unknown_request(1));
  EXPECT_EQ("status", api->read_json()["action"]);
  // The console's lines come through its writer thread, a moment after.
  EXPECT_TRUE(server_->wait_for_output("Accepting connections again", 5s)) << server_->output();
  std::string out = server_->output();
  EXPECT_EQ(1u, count_of(out, "Cannot accept connections")) << out;
  EXPECT_NE(std::string::npos, out.find("Too many open files (out of file descriptors)"));
}

TEST_F(EndpointLimits, PeerThatDoesNotReadIsDroppedOnceItsQueuePassesTheLimit) {
  // A handheld table whose listing is some 30 KB.
  json table = json::object();
  for (int i = 0; i < 300; ++i)
    table["dev-" + std::to_string(i)] = {{"ip", "10.0.0." + std::to_string(i % 250)}, {"port", 4000}, {"title", std::string(40, 't')}};
  port_ = test::free_port();
  json settings = test::test_settings(port_, {{"server", {{"connection", {{"max_queued_bytes", 200000}}}}}});
  settings["equipment"]["handhelds"] = table;
  test::write_server_files(dir_.path(), settings);
  server_ = std::make_unique<ServerProcess>(dir_.path());
  server_->start();
  ASSERT_TRUE(server_->wait_for_output("Saved file")) << server_->output();

  auto bystander = join("/tsd/reads");
  auto greedy = join("/api");
  EXPECT_EQ(2, bystander->read_json()["count"]);
  // Listings asked for and never read: the socket buffers fill, then the
  // server's queue.
  int sent = 0;
  try {
    for (; sent < 5000 && !has(server_->output(), "Dropping connection"); ++sent)
      greedy->send_json({{"action", "get_handhelds"}});
  } catch (const std::exception&) {
    // the server hung up
  }
  ASSERT_TRUE(server_->wait_for_output("Dropping connection", 10s)) << "after " << sent << " requests";
  EXPECT_TRUE(has(server_->output(), "(server.connection.max_queued_bytes): the peer does not read"));
  EXPECT_TRUE(greedy->wait_closed(30s).has_value());
  // The others go on.
  EXPECT_EQ(1, bystander->read_until_action("users")["count"]);
  bystander->send_json({{"action", "status"}});
  EXPECT_TRUE(server_->wait_for_output("Неизвестное событие"));
}

TEST_F(EndpointLimits, IncomingMessagesPastTheSharedBudgetAreRefusedAndTheRestServed) {
  start({{"max_incoming_bytes", 3000000}});
  // Two megabytes of a message that is still arriving hold the budget.
  auto slow = join("/api");
  std::string request = unknown_request(2000000);
  slow->send_text_part(request.substr(0, request.size() - 2), false);
  std::this_thread::sleep_for(300ms);

  auto small = join("/api");
  small->send_text(unknown_request(1000));
  EXPECT_EQ("status", small->read_json()["action"]);

  auto big = join("/api");
  big->send_text(request);
  EXPECT_EQ(1009, big->wait_closed(10s));
  EXPECT_TRUE(server_->wait_for_output("(server.connection.max_incoming_bytes; close code 1009)"));

  slow->send_text_part(request.substr(request.size() - 2), true);
  EXPECT_EQ("status", slow->read_until_action("status")["action"]);
  // Handled messages give their share back.
  auto again = join("/api");
  again->send_text(request);
  EXPECT_EQ("status", again->read_json()["action"]);
}

TEST_F(EndpointLimits, ByteLimitsThatAreNotWholePositiveNumbersStopTheStart) {
  const json cases[] = {0, -1, "1000", 2.5};
  for (const json& value : cases) {
    SCOPED_TRACE(value.dump());
    TempDir dir;
    test::write_server_files(dir.path(),
                             test::test_settings(test::free_port(), {{"server", {{"connection", {{"max_queued_bytes", value}}}}}}));
    ServerProcess server(dir.path());
    server.start();
    EXPECT_EQ(1, server.wait_exit());
    EXPECT_TRUE(has(server.output(), "server.connection.max_queued_bytes must be a whole number of bytes above 0"));
  }
}

}  // namespace
}  // namespace hs
