// The first start of the real executable: the setup dialogue on standard
// input, then the server where the answers put it.
#include "server/quick_setup.h"

#include "support/handheld_listener.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;

TEST(FirstStart, AnswersPutTheServerOnTheirAddressAndPort) {
  test::TempDir dir;
  const unsigned short port = test::free_port();
  test::ServerProcess server(dir.path());
  server.start("127.0.0.1\n" + std::to_string(port) + "\nn\n");
  ASSERT_TRUE(server.wait_for_output("Initialization completed.")) << server.output();

  ASSERT_TRUE(server.wait_for_output("Listening on ")) << server.output();
  auto client = std::make_unique<test::WsClient>(port, "/api", 2s);
  EXPECT_EQ(json({{"ip", "127.0.0.1"}, {"port", std::to_string(port)}}),
            parse_json(test::read_file(dir / "settings.json"))["server"]["connection"]);
  server.signal(SIGTERM);
  EXPECT_EQ(15, server.wait_exit());
}

TEST(FirstStart, EndOfInputDuringTheDialogueStopsTheStartKeepingWhatWasSaved) {
  test::TempDir dir;
  test::ServerProcess server(dir.path());
  server.start("127.0.0.1\n" + std::to_string(test::free_port()) + "\n");
  const std::optional<int> status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(0, *status);
  EXPECT_NE(std::string::npos, server.output().find("Console input ended before the setup was finished"));
  EXPECT_EQ(std::string::npos, server.output().find("Starting server."));
  EXPECT_EQ(true, parse_json(test::read_file(dir / "state.json"))["inited"]);
}

TEST(FirstStart, LaterStartWakesTheKnownHandheldsWithTheAddressFromTheSettings) {
  test::TempDir dir;
  test::HandheldListener handheld(test::HandheldListener::Part::answer);
  const unsigned short port = test::free_port();
  json settings = test::test_settings(port);
  settings["equipment"]["handhelds"]["dev-1"] = {{"deviceId", "dev-1"}, {"ip", "127.0.0.1"}, {"port", handheld.port()}};
  test::write_server_files(dir.path(), settings);
  test::ServerProcess server(dir.path());
  server.start();
  EXPECT_EQ(message_text({{"command", "connect"}, {"address", "ws://127.0.0.1:" + std::to_string(port)}, {"channel", "tsd"}}) +
                "\n",
            handheld.request());
  EXPECT_TRUE(server.wait_for_output("Connection request sent to 127.0.0.1: ")) << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(15, server.wait_exit());
}

}  // namespace
}  // namespace hs
