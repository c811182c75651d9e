// The real executable started in a temporary folder.
#include "core/clock.h"
#include "core/fs_path.h"
#include "core/json_text.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // The dialogue saves files too: the start time's save comes after this line.
  const std::size_t started = server.output().find("Starting server.");
  ASSERT_TRUE(server.wait_for_output("Saved file", 20s, started)) << server.output();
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
  // The stop signal is bound just before the listener opens.
  ASSERT_TRUE(server.wait_for_output("Listening on", 20s, started)) << server.output();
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
  // Once it listens (a slow build saves its state well before that).
  ASSERT_TRUE(first.wait_for_output("Listening on")) << first.output();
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

// A settings.json that exists but cannot be used would have the server run
// on all interfaces, port 4000, with no handheld table. It stops the start
// instead, before anything is written.
TEST(Startup, UnusableSettingsStopTheStartAndChangeNothing) {
  const std::string valid = message_text(test::test_settings(4100));
  const struct {
    const char* name;
    std::string content;  // "<dir>": a directory in its place
    std::string problem;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"blank", " \n\t\n", "it is empty"},
      {"truncated", valid.substr(0, valid.size() - 2), "not valid JSON at line 1, column "},
      {"stray comma on line 3", "{\n  \"server\": {\n    \"connection\": {},\n  }\n}",
       "not valid JSON at line 4, column 3: syntax error while parsing object key"},
      {"list", "[1, 2]", "the top level must be a record, not array"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "starts with a byte-order mark: save it as UTF-8 without BOM"},
      {"directory", "<dir>", "it is a directory, not a file"},
      {"server list", R"({"server": [1, 2]})", "server must be a record, not array"},
      {"connection text", R"({"server": {"connection": "127.0.0.1:4000"}})",
       "server.connection must be a record, not string"},
      {"logging number", R"({"server": {"logging": 5}})", "server.logging must be a record, not number"},
      {"paths list", R"({"server": {"sync-format": {"paths": ["goods.json"]}}})",
       "server.sync-format.paths must be a record, not array"},
      {"handheld list", R"({"equipment": {"handhelds": [{"ip": "10.0.0.1"}]}})",
       "equipment.handhelds must be a record, not array"},
      {"handheld entry text", R"({"equipment": {"handhelds": {"dev1": "10.0.0.1"}}})",
       "the handheld entry \"dev1\" in equipment.handhelds must be a record, not string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content == "<dir>") fs::create_directory(dir / "settings.json");
    else write_file(dir / "settings.json", c.content);
    write_inited_state(dir);
    const std::string state_before = read_file(dir / "state.json");
    ServerProcess server(dir.path());
    server.start();
    EXPECT_EQ(1, server.wait_exit());
    const std::string out = server.output();
    EXPECT_NE(std::string::npos, out.find("the settings file " + (dir / "settings.json").string() +
                                          " cannot be used: " + c.problem))
        << out;
    EXPECT_NE(std::string::npos, out.find("Nothing was changed")) << out;
    if (c.content == "<dir>") EXPECT_TRUE(fs::is_empty(dir / "settings.json"));
    else EXPECT_EQ(c.content, read_file(dir / "settings.json"));
    EXPECT_EQ(state_before, read_file(dir / "state.json"));
    EXPECT_FALSE(fs::exists(dir / "goods")) << "no data folder made";
    EXPECT_FALSE(fs::exists(dir / "log")) << "no log folder made";
  }
}

// The instance check lets a busy port through right after a clean stop
// (the port may only linger); the listener then names what is in use.
TEST(Startup, PortHeldByAnotherProgramIsNamed) {
  TempDir dir;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(holder, 1));
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const unsigned short port = ntohs(addr.sin_port);
  write_file(dir / "settings.json", message_text(test::test_settings(port)));
  std::string now = state_time_text();
  write_inited_state(dir, {{"ran_ts", "2020-01-01 08:00:00"}, {"finished_ts", now}});
  ServerProcess server(dir.path());
  server.start();
  EXPECT_EQ(1, server.wait_exit());
  ::close(holder);
  const std::string out = server.output();
  EXPECT_NE(std::string::npos,
            out.find("cannot listen on 127.0.0.1:" + std::to_string(port) +
                     ": the address and port are in use by another program"))
      << out;
  for (const char* internal : {"system:98", ".hpp", "boost", "bind:"}) EXPECT_EQ(std::string::npos, out.find(internal)) << internal << "\n" << out;
  EXPECT_EQ(std::string::npos, out.find("Listening on")) << out;
}

// A run cut short leaves temporary files and local copies; the next start
// takes exactly those, and a start refused beside a running instance takes
// nothing.
TEST(Startup, LeftoversOfTheServerAreRemovedAtStart) {
  TempDir dir;
  unsigned short port = test::free_port();
  write_file(dir / "settings.json", message_text(test::test_settings(port)));
  write_inited_state(dir, {{"ran_ts", "2026-01-01 08:00:00"}, {"finished_ts", "2026-01-01 18:00:00"}});
  const std::string copy = "0f9e7a52-3c4d-4b1e-9a2f-6d7c8b9e0a1b.db";
  fs::create_directories(dir / "goods" / "outbox");
  fs::create_directories(dir / "goods" / "Podbor" / "out");
  fs::create_directories(dir / "goods" / "Podbor" / "in");
  fs::create_directories(dir / "goods" / "sub");
  const std::vector<fs::path> leftovers = {
      dir / "settings.json.tmp", dir / "state.json.tmp", dir / "goods" / "orders_out.json.tmp",
      dir / "goods" / "outbox" / "2026-01-01T08-00-00-x-000001.json.tmp", dir / "goods" / "Podbor" / "out" / "17.json.tmp",
      dir / "goods" / copy};
  const std::vector<fs::path> others = {
      dir / "notes.tmp",
      dir / "goods" / "goods.json.tmp",  // the accounting side's own
      dir / "goods" / "orders_in.json.tmp",
      dir / "goods" / "Podbor" / "in" / "5.json.tmp",
      dir / "goods" / "Podbor" / "out" / "5.txt.tmp",
      dir / "goods" / "warehouse.db",
      dir / "goods" / "0F9E7A52-3C4D-4B1E-9A2F-6D7C8B9E0A1B.db",  // not how the server writes ids
      dir / "goods" / "0f9e7a52-3c4d-1b1e-9a2f-6d7c8b9e0a1b.db",  // not version 4
      dir / "goods" / (copy + ".bak"),
      dir / "goods" / "sub" / copy,
      dir / "goods" / "outbox" / "2026-01-01T08-00-00-x-000002.json",  // a waiting entry
  };
  for (const auto& path : leftovers) write_file(path, "x");
  for (const auto& path : others) write_file(path, path == others.back() ? R"({"mode": "api", "orders": []})" : "x");
  fs::create_directory(dir / "goods" / "1f9e7a52-3c4d-4b1e-9a2f-6d7c8b9e0a1b.db");  // a folder, not a copy

  ServerProcess first(dir.path());
  first.start();
  ASSERT_TRUE(first.wait_for_output("Listening on 127.0.0.1:" + std::to_string(port))) << first.output();
  for (const auto& path : leftovers) {
    EXPECT_FALSE(fs::exists(path)) << path;
    // Data folder paths are logged as FSPath gives them, relative.
    EXPECT_NE(std::string::npos, first.output().find(fs::relative(path, dir.path()).string())) << path;
  }
  for (const auto& path : others) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(dir / "goods" / "1f9e7a52-3c4d-4b1e-9a2f-6d7c8b9e0a1b.db"));

  // The running instance's own copy and temporary file stay when a second
  // start is refused.
  write_file(dir / "goods" / copy, "live copy");
  write_file(dir / "settings.json.tmp", "being written");
  ServerProcess second(dir.path());
  second.start();
  EXPECT_EQ(0, second.wait_exit());
  EXPECT_TRUE(fs::exists(dir / "goods" / copy));
  EXPECT_TRUE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_EQ(std::string::npos, second.output().find("Removed leftover")) << second.output();
  first.signal(SIGTERM);
  EXPECT_EQ(15, first.wait_exit());
}

}  // namespace
}  // namespace hs
