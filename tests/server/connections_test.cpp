// Connections to the real executable: registration, broadcasts, routing and
// what ends a connection.
#include "core/settings.h"
#include "support/live_server.h"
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
using test::WsClient;
using test::write_file;

class Connections : public test::LiveServer {
 protected:
  Connections() { expect_clean_stop_ = true; }
  void SetUp() override { start_server({{"server", {{"logging", {{"level", "DEBUG"}}}}}}); }
  // Connects and takes the "users" broadcast and the welcome message.
  std::unique_ptr<WsClient> join(const std::string& path, json* session = nullptr) {
    auto client = std::make_unique<WsClient>(port_, path);
    json users = client->read_json();
    EXPECT_EQ("users", users["action"]);
    json welcome = client->read_json();
    EXPECT_EQ("status", welcome["action"]);
    EXPECT_EQ(users["session"], welcome["session"]);
    if (session) *session = welcome["session"];
    return client;
  }
  std::string log_file() { return read_file(dir_ / "log" / "log.log"); }
};

TEST_F(Connections, NewPeerGetsTheCountThenTheWelcome) {
  WsClient client(port_, "/tsd/dev-1");
  std::string users = client.read_text();
  std::string welcome = client.read_text();
  json u = parse_json(users);
  EXPECT_EQ((std::vector<std::string>{"action", "session", "count", "keep_conn"}),
            (std::vector<std::string>{u.begin().key(), std::next(u.begin()).key(), std::next(u.begin(), 2).key(),
                                      std::next(u.begin(), 3).key()}));
  EXPECT_EQ(1, u["count"]);
  std::string id = u["session"]["id"];
  EXPECT_EQ(36u, id.size());
  EXPECT_EQ('4', id[14]);
  EXPECT_EQ(
      "{\"action\": \"status\", \"session\": {\"id\": \"" + id +
          "\", \"deviceId\": \"dev-1\", \"path\": \"tsd\"}, \"message\": "
          "\"\\u041f\\u043e\\u0434\\u043a\\u043b\\u044e\\u0447\\u0435\\u043d\\u0438\\u0435 \\u043a "
          "\\u0441\\u0435\\u0440\\u0432\\u0435\\u0440\\u0443 \\u0443\\u0441\\u0442\\u0430\\u043d\\u043e\\u0432\\u043b"
          "\\u0435\\u043d\\u043e\", \"message_id\": 1, \"keep_conn\": true}",
      welcome);
  EXPECT_NE(std::string::npos, log_file().find("New connection. IP: 127.0.0.1, id: " + id + ", path: tsd"));
  EXPECT_NE(std::string::npos, log_file().find("New socket 127.0.0.1, " + id));
}

TEST_F(Connections, SessionMembersFollowTheRequestPath) {
  const struct {
    const char* request_path;
    json device_id;
    const char* path;
  } cases[] = {
      {"/tsd/abc", "abc", "tsd"}, {"/api", nullptr, "api"},   {"/tsd", nullptr, "tsd"},
      {"/tsd/", "", "tsd"},       {"/api/x/y", nullptr, "api"}, {"/other/dev", nullptr, "other"},
      {"/", nullptr, ""},         {"/tsd/a/b", "a", "tsd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_path);
    json session;
    auto client = join(c.request_path, &session);
    EXPECT_EQ(c.device_id, session["deviceId"]);
    EXPECT_EQ(c.path, session["path"]);
    client->close();
  }
}

TEST_F(Connections, CountsCoverEveryPeerAndDropWhenOneLeaves) {
  auto a = join("/tsd/a");
  auto b = join("/api");
  json to_a = a->read_json();
  EXPECT_EQ("users", to_a["action"]);
  EXPECT_EQ(2, to_a["count"]);
  auto c = join("/tsd/c");
  EXPECT_EQ(3, a->read_json()["count"]);
  EXPECT_EQ(3, b->read_json()["count"]);
  b->close();
  json left = a->read_json();
  EXPECT_EQ(2, left["count"]);
  EXPECT_EQ("a", left["session"]["deviceId"]);  // each peer gets its own session
  EXPECT_EQ(2, c->read_json()["count"]);
}

TEST_F(Connections, BadInputEndsOnlyItsOwnConnection) {
  const struct {
    const char* name;
    std::function<void(WsClient&)> send;
  } cases[] = {
      {"not json", [](WsClient& c) { c.send_text("hello"); }},
      {"not an object", [](WsClient& c) { c.send_text("[1, 2]"); }},
      {"binary frame", [](WsClient& c) { c.send_binary("{}"); }},
      {"abrupt disconnect", [](WsClient& c) { c.drop(); }},
      {"close with an error code", [](WsClient& c) { c.close(4000); }},
  };
  auto bystander = join("/tsd/stays");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto victim = join("/api");
    EXPECT_EQ(2, bystander->read_json()["count"]);
    std::size_t errors_before = server_->output().size();
    c.send(*victim);
    if (victim->is_open()) {
      auto code = victim->wait_closed(5s);
      ASSERT_TRUE(code.has_value());
    }
    json left = bystander->read_json();
    EXPECT_EQ("users", left["action"]);
    EXPECT_EQ(1, left["count"]);
    EXPECT_TRUE(server_->wait_for_output("Websocket routine error:  ", 5s, errors_before));
  }
  // The survivor is still served.
  bystander->send_json({{"action", "status"}});
  EXPECT_TRUE(server_->wait_for_output("Неизвестное событие"));
}

TEST_F(Connections, NormalCloseIsQuiet) {
  auto client = join("/tsd/q");
  client->close(1000);
  ASSERT_TRUE(server_->wait_for_output("Deleting socket 127.0.0.1"));
  EXPECT_EQ(std::string::npos, server_->output().find("Websocket routine error"));
}

TEST_F(Connections, MessagesAreRoutedByTheWholePath) {
  auto api = join("/api");
  api->send_json({{"action", "no_such_action"}});
  json reply = api->read_json();
  EXPECT_EQ("{\"action\": \"status\", \"message\": \"\\u043d\\u0435\\u0438\\u0437\\u0432\\u0435\\u0441\\u0442\\u043d"
            "\\u043e\\u0435 \\u0441\\u043e\\u0431\\u044b\\u0442\\u0438\\u0435\", \"keep_conn\": true}",
            message_text(reply));
  // "/api" with more segments is handheld handling: a status action is only
  // logged as unknown, nothing comes back.
  auto api_like = join("/api/sub");
  EXPECT_EQ(2, api->read_json()["count"]);
  api_like->send_json({{"action", "status"}, {"n", 1}});
  EXPECT_TRUE(server_->wait_for_output("Неизвестное событие"));
  EXPECT_THROW(api_like->read_text(300ms), std::runtime_error);
}

TEST_F(Connections, BurstOfPeersEndsWithTheFinalCountAndABoundedRegistryLine) {
  std::vector<std::unique_ptr<WsClient>> peers;
  for (int i = 0; i < 40; ++i) peers.push_back(join("/tsd/" + std::string(100, 'd') + std::to_string(i)));
  // Counts of a burst may be merged; the last one each peer gets is right.
  for (auto& peer : {peers.front().get(), peers[20].get()}) {
    json users;
    do users = peer->read_until_action("users"); while (users["count"] != 40);
  }
  std::string out = server_->output();
  std::size_t start = out.rfind("Connection <connection 127.0.0.1:");
  std::string line = out.substr(start, out.find('\n', start) - start);
  EXPECT_LT(line.size(), 700u) << line;
  EXPECT_EQ("... (40 connections)", line.substr(line.size() - 20));
}

TEST_F(Connections, LongRecordsAreLoggedCutAt500Characters) {
  auto client = join("/tsd/long");
  client->send_json({{"action", "status"}, {"data", std::string(5000, 'z')}});
  ASSERT_TRUE(server_->wait_for_output("Got websocket request on path /tsd/long: "));
  std::string out = server_->output();
  std::size_t start = out.find("Got websocket request on path /tsd/long: ");
  std::size_t end = out.find('\n', start);
  std::string line = out.substr(start, end - start);
  std::string record = line.substr(std::string("Got websocket request on path /tsd/long: ").size());
  EXPECT_EQ(503u, record.size());
  EXPECT_EQ("...", record.substr(500));
}

}  // namespace
}  // namespace hs
