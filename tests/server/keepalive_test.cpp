// The endpoint in this process with a short ping interval: a peer that
// stops answering pings is dropped, a big message is refused with 1009.
#include "server/ws_server.h"

#include "core/users.h"
#include "support/server_process.h"
#include "support/shared_state.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;

class InProcessServer : public ::testing::Test {
 protected:
  void start(ListenOptions options) {
    options.connection.address = "127.0.0.1";
    options.connection.port = 0;
    server_.listen(options);
    port_ = server_.port();
    thread_ = std::thread([this] { server_.run(); });
  }
  void TearDown() override {
    server_.request_stop();
    thread_.join();
  }

  test::TempDir dir_;
  test::TestSharedState state_{dir_.path()};
  WsServer server_{state_.shared};
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(InProcessServer, SilentPeerIsDroppedAfterThePingTimeout) {
  ListenOptions options;
  options.ping_interval = 200ms;
  options.connection.ping_timeout = 300ms;
  start(options);
  test::WsClient silent(port_, "/tsd/silent");
  test::WsClient watcher(port_, "/tsd/watcher");
  // The silent client never reads again, so it never answers a ping. The
  // watcher keeps reading and sees the count drop back to one.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    json message = watcher.read_json(10s);
    dropped = message["action"] == "users" && message["count"] == 1;
  }
  EXPECT_TRUE(dropped);
}

TEST_F(InProcessServer, OversizedMessageIsClosedWith1009) {
  ListenOptions options;
  options.max_message = 1000;
  start(options);
  test::WsClient client(port_, "/tsd/big");
  client.read_json();
  client.read_json();
  client.send_text("{\"data\": \"" + std::string(2000, 'x') + "\"}");
  EXPECT_EQ(1009, client.wait_closed(5s));
}

}  // namespace
}  // namespace hs

namespace hs {
namespace {
TEST_F(InProcessServer, StopSendsGoingAway) {
  start(ListenOptions{});
  test::WsClient client(port_, "/tsd/x");
  client.read_json();
  client.read_json();
  server_.request_stop();
  EXPECT_EQ(1001, client.wait_closed(5s));
}
}  // namespace
}  // namespace hs

namespace hs {
namespace {
// A stop while one peer is in the middle of a message and another never
// answers the close frame: the loop ends after the grace period, and the
// server then goes with reads, closes and pings still pending, some of
// them held by the loop's handlers and some by its sockets' threads.
TEST(InProcessServerEnd, GoesWithReadsAndClosesStillUnderWay) {
  test::TempDir dir;
  test::TestSharedState state(dir.path());
  auto server = std::make_unique<WsServer>(state.shared);
  ListenOptions options;
  options.connection = {.address = "127.0.0.1", .port = 0};
  server->listen(options);
  std::thread loop([&] { server->run(); });
  const unsigned short port = server->port();
  test::WsClient mid(port, "/tsd/mid");
  mid.read_json();
  mid.read_json();
  test::WsClient deaf(port, "/tsd/deaf");
  deaf.read_json();
  deaf.read_json();
  mid.send_text_part("{\"data\": \"" + std::string(1 << 20, 'x'), false);
  std::this_thread::sleep_for(200ms);  // the server reads into it
  server->request_stop();
  loop.join();
  server.reset();
  EXPECT_THROW(test::WsClient(port, "/tsd/late", 1s), std::exception);
}
}  // namespace
}  // namespace hs
