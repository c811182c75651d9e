// The real executable started in a temporary folder.
#include "core/clock.h"
#include "core/common.h"
#include "core/json_text.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

json state_of(const TempDir& dir) { return parse_json(read_file(dir / "state.json")); }

void write_inited_state(const TempDir& dir, const json& extra = json::object()) {
  json state = {{"inited", true}};
  state.merge_patch(extra);
  write_file(dir / "state.json", settings_text(state));
}

TEST(Startup, FirstStartPrintsItsLinesInOrder) {
  TempDir dir;
  unsigned short port = test::free_port();
  write_file(dir / "settings.json", message_text(test::test_settings(port)));
  ServerProcess server(dir.path());
  server.start("\n\nn\n");  // the first-run questions: keep the address, add no handheld
  ASSERT_TRUE(server.wait_for_output("Starting server.")) << server.output();
  ASSERT_TRUE(server.wait_for_output("Saved file")) << server.output();
  std::string out = server.output();
  const char* in_order[] = {"Unable to load file [Errno 2] No such file or directory: '",
                            "state.json'",
                            "goods created",
                            "goods/backup created",
                            "Starting server initialization. Please, provide some info.",
                            "Initialization completed.",
                            "Starting server.",
                            "Saved file " };
  std::size_t at = 0;
  for (const char* line : in_order) {
    std::size_t found = out.find(line, at);
    ASSERT_NE(std::string::npos, found) << line << "\n" << out;
    at = found;
  }
  EXPECT_TRUE(fs::is_directory(dir / "goods" / "backup"));
  EXPECT_TRUE(fs::is_directory(dir / "log"));
  server.signal(SIGTERM);
  EXPECT_EQ(15, server.wait_exit());
}

TEST(Startup, SignalsStopWithTheirNumberAndRecordTheStop) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGINT, 2}, {SIGTERM, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    TempDir dir;
    unsigned short port = test::free_port();
    write_file(dir / "settings.json", message_text(test::test_settings(port)));
    write_inited_state(dir);
    ServerProcess server(dir.path());
    server.start();
    ASSERT_TRUE(server.wait_for_output("Saved file")) << server.output();
    json state = state_of(dir);
    ASSERT_TRUE(state.contains("ran_ts"));
    EXPECT_TRUE(parse_state_time(state["ran_ts"].get<std::string>()).has_value());
    EXPECT_FALSE(state.contains("finished_ts"));
    test::WsClient client(port, "/tsd/dev1");  // open connections get a close frame
    client.read_json();
    server.signal(c.signal);
    EXPECT_EQ(1001, client.wait_closed(5s)) << server.output();
    EXPECT_EQ(c.status, server.wait_exit());
    state = state_of(dir);
    ASSERT_TRUE(state.contains("finished_ts"));
    EXPECT_GE(*parse_state_time(state["finished_ts"].get<std::string>()),
              *parse_state_time(state["ran_ts"].get<std::string>()));
    EXPECT_NE(std::string::npos, server.output().find("All done, quit."));
    EXPECT_NE(std::string::npos, read_file(dir / "log" / "log.log").find("All done, quit."));
  }
}

TEST(Startup, SecondInstanceIsRefusedWithStatusZero) {
  TempDir dir;
  unsigned short port = test::free_port();
  write_file(dir / "settings.json", message_text(test::test_settings(port)));
  // An earlier run stopped cleanly, so the running one is recognised.
  write_inited_state(dir, {{"ran_ts", "2026-01-01 08:00:00"}, {"finished_ts", "2026-01-01 18:00:00.5"}});
  ServerProcess first(dir.path());
  first.start();
  ASSERT_TRUE(first.wait_for_output("Saved file")) << first.output();
  std::string state_before = read_file(dir / "state.json");

  ServerProcess second(dir.path());
  second.start();
  EXPECT_EQ(0, second.wait_exit());
  EXPECT_NE(std::string::npos, second.output().find("Network error: ")) << second.output();
  EXPECT_NE(std::string::npos, second.output().find("Check if another instance is still running."));
  EXPECT_EQ(std::string::npos, second.output().find("Starting server."));
  EXPECT_EQ(state_before, read_file(dir / "state.json"));
  first.signal(SIGTERM);
  EXPECT_EQ(15, first.wait_exit());
}

TEST(Startup, PortTextIsAcceptedAndBadPortStopsTheStart) {
  TempDir dir;
  unsigned short port = test::free_port();
  write_file(dir / "settings.json",
             message_text({{"server", {{"connection", {{"ip", "127.0.0.1"}, {"port", std::to_string(port)}}}}}}));
  write_inited_state(dir);
  {
    ServerProcess server(dir.path());
    server.start();
    ASSERT_TRUE(server.wait_for_output("Saved file")) << server.output();
    test::WsClient client(port, "/api");
    EXPECT_EQ("users", client.read_json()["action"]);
    server.signal(SIGINT);
    EXPECT_EQ(2, server.wait_exit());
  }
  for (json bad : {json("30a0"), json(70000), json(-1), json(3000.5)}) {
    SCOPED_TRACE(bad.dump());
    write_file(dir / "settings.json", message_text({{"server", {{"connection", {{"port", bad}}}}}}));
    ServerProcess server(dir.path());
    server.start();
    auto status = server.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(0, *status);
    EXPECT_NE(std::string::npos, server.output().find("server.connection.port must be a whole number"))
        << server.output();
  }
}

}  // namespace
}  // namespace hs
