// The management API against the real server executable: a WebSocket
// client on "/api", handhelds played by WebSocket clients on /tsd/{id}, and
// wake-ups received by TCP listeners on 127.0.0.1.
#include "fleet/api.h"

#include "core/config.h"
#include "support/handheld_listener.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::HandheldListener;
using test::WsClient;

class ApiTest : public test::LiveServer {
 protected:
  ApiTest() { expect_clean_stop_ = true; }
  // Starts the server with this handheld table (entries must point at
  // 127.0.0.1, be blocked or have no ip: the start-up pass wakes them).
  void start(const json& table = nullptr) {
    json extra = {{"server", {{"logging", {{"level", "DEBUG"}}}}}};
    if (!table.is_null()) extra["equipment"]["handhelds"] = table;
    start_server(extra);
  }
  void TearDown() override {
    probes_.clear();
    LiveServer::TearDown();
  }

  // Connects (the server listens once started) and takes the "users"
  // broadcast and the welcome message.
  std::unique_ptr<WsClient> join(const std::string& path, json* session = nullptr) {
    auto client = std::make_unique<WsClient>(port_, path, 2s);
    json welcome = client->read_until_action("status");
    EXPECT_EQ(1, welcome["message_id"]);
    if (session) *session = welcome["session"];
    return client;
  }

  // The next message that is not a connection-count broadcast.
  static json reply(WsClient& client) {
    for (;;) {
      json message = client.read_json();
      if (message.value("action", json()) != "users") return message;
    }
  }
  // Whether nothing but count broadcasts was sent to the client since its
  // last message. A new connection makes the server broadcast the new count
  // to every peer; everything sent before reaches the client ahead of it.
  // Probes stay connected, so each one's count is new.
  bool quiet(WsClient& client) {
    probes_.push_back(std::make_unique<WsClient>(port_, "/probe"));
    const json count = probes_.back()->read_until_action("users")["count"];
    for (;;) {
      json next = client.read_json();
      if (next.value("action", json()) != "users") {
        ADD_FAILURE() << "unexpected " << next.dump();
        return false;
      }
      if (next["count"] == count) return true;
    }
  }

  json saved_table() { return parse_json(test::read_file(dir_ / "settings.json"))["equipment"]["handhelds"]; }

  std::vector<std::unique_ptr<WsClient>> probes_;
};

TEST_F(ApiTest, AddOfANewAddressRepliesAddedAndWakesIt) {
  start();
  HandheldListener handheld(HandheldListener::Part::answer);
  const std::string address = "127.0.0.1:" + std::to_string(handheld.port());
  auto api = join("/api");
  api->send_text(R"({"action": "add_handheld", "ip": "127.0.0.1", "port": )" + std::to_string(handheld.port()) + "}");

  const json added = reply(*api);
  const json table = saved_table();
  ASSERT_EQ(1u, table.size());
  const std::string id = table.begin().key();
  EXPECT_EQ(0u, id.rfind("unbound-", 0));
  EXPECT_EQ(20u, id.size());
  EXPECT_EQ(message_text({{"action", "status"},
                          {"message", "Добавлено устройство " + id + " " + address},
                          {"message_id", 9},
                          {"keep_conn", false}}),
            message_text(added));
  EXPECT_EQ(json({{"ip", "127.0.0.1"}, {"port", handheld.port()}}), table[id]);
  EXPECT_NE(std::string::npos, handheld.request().find("\"ws://127.0.0.1:" + std::to_string(port_) + "\""));
  EXPECT_TRUE(server_->wait_for_output("Новое устройство " + address + " добавлено. Fake ID: " + id));
}

TEST_F(ApiTest, AddOfAKnownAddressInAnyPortFormRepliesAlreadyKnown) {
  const unsigned short port = test::closed_port();
  start({{"dev-1", {{"deviceId", "dev-1"}, {"ip", "127.0.0.1"}, {"port", port}}}});
  const std::string before = test::read_file(dir_ / "settings.json");
  const std::string p = std::to_string(port);
  for (const std::string& port_form : {p, "\"" + p + "\"", "\" " + p + " \"", p + ".7"}) {
    SCOPED_TRACE(port_form);
    auto api = join("/api");
    api->send_text(R"({"action": "add_handheld", "ip": "127.0.0.1", "port": )" + port_form + "}");
    EXPECT_EQ(message_text({{"action", "status"},
                            {"message", "Устройство 127.0.0.1:" + p + " уже существует"},
                            {"message_id", 8},
                            {"keep_conn", false}}),
              message_text(reply(*api)));
  }
  EXPECT_EQ(before, test::read_file(dir_ / "settings.json"));
}

TEST_F(ApiTest, AddOfABlockedAddressUnblocksAndWakesItWithoutReply) {
  HandheldListener handheld(HandheldListener::Part::answer);
  start({{"dev-9", {{"deviceId", "dev-9"}, {"ip", "127.0.0.1"}, {"port", handheld.port()}, {"blocked", true}}}});
  auto api = join("/api");
  api->send_json({{"action", "add_handheld"}, {"ip", "127.0.0.1"}, {"port", handheld.port()}});
  EXPECT_FALSE(handheld.request().empty()) << "woken by the add (the start-up pass skips it)";
  api->send_json({{"action", "get_handhelds"}});
  const json listing = reply(*api);
  EXPECT_EQ("upload", listing["action"]) << "the add sent nothing back";
  EXPECT_EQ(false, listing["handhelds"][0]["blocked"]);
  EXPECT_EQ(false, saved_table()["dev-9"]["blocked"]);
}

TEST_F(ApiTest, AddDoesNotMatchAnEntryWhosePortIsStoredAsText) {
  const unsigned short port = test::closed_port();
  start({{"old", {{"ip", "127.0.0.1"}, {"port", std::to_string(port)}}}});
  auto api = join("/api");
  api->send_json({{"action", "add_handheld"}, {"ip", "127.0.0.1"}, {"port", port}});
  EXPECT_EQ(9, reply(*api)["message_id"]);
  const json table = saved_table();
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ(std::to_string(port), table["old"]["port"]);
}

TEST_F(ApiTest, RequestThatIsNotARecordOrAddWithoutAWholePortEndsTheConnection) {
  start({{"dev-1", {{"ip", "127.0.0.1"}, {"port", test::closed_port()}}}});
  const std::string before = test::read_file(dir_ / "settings.json");
  for (const char* request :
       {R"([1, 2])", R"("add_handheld")", R"({"action": "add_handheld", "ip": "127.0.0.1", "port": "40a"})",
        R"({"action": "add_handheld", "ip": "127.0.0.1", "port": null})", R"({"action": "add_handheld", "ip": "127.0.0.1"})",
        R"({"action": "add_handheld", "ip": "127.0.0.1", "port": true})",
        R"({"action": "add_handheld", "ip": "127.0.0.1", "port": "4_000"})"}) {
    SCOPED_TRACE(request);
    auto api = join("/api");
    api->send_text(request);
    EXPECT_TRUE(api->wait_closed().has_value());
  }
  EXPECT_EQ(before, test::read_file(dir_ / "settings.json"));
}

// What a bad add gets: the connection ends, the table and settings.json
// stay as they were, and nobody is woken.
TEST_F(ApiTest, AddWithAnIpThatIsNoAddressOrAPortOutsideTcpChangesNothing) {
  start({{"dev-1", {{"ip", "127.0.0.1"}, {"port", test::closed_port()}}}});
  const std::string before = test::read_file(dir_ / "settings.json");
  test::SilentPort handheld;
  const json port = handheld.port();
  std::string deep_list;
  for (int i = 0; i < 50; ++i) deep_list += "[";
  deep_list += "\"127.0.0.1\"" + std::string(50, ']');
  const struct {
    json ip, port;
  } cases[] = {
      {json::array({"127.0.0.1"}), port},
      {json::parse(deep_list), port},
      {{{"a", 1}}, port},
      {2130706433, port},
      {nullptr, port},
      {"", port},
      {" 127.0.0.1", port},
      {"127.0.0.1:4000", port},
      {"127.1", port},  // the resolver would take it for 127.0.0.1
      {"999.1.1.1", port},
      {"bad_host!", port},
      {"-pda.example", port},
      {"fe80::1%eth0", port},
      {std::string(300, 'a'), port},
      {"127.0.0.1", -5},
      {"127.0.0.1", 65536},
      {"127.0.0.1", 99999999999LL},
      {"127.0.0.1", "-1"},
      {"127.0.0.1", "70000"},
      {"127.0.0.1", 1e300},
      {"127.0.0.1", json::array({port})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip.dump() + " " + c.port.dump());
    auto api = join("/api");
    api->send_json({{"action", "add_handheld"}, {"ip", c.ip}, {"port", c.port}});
    EXPECT_TRUE(api->wait_closed().has_value());
  }
  auto api = join("/api");
  api->send_json({{"action", "add_handheld"}, {"port", port}});
  EXPECT_TRUE(api->wait_closed().has_value()) << "an add without ip";
  EXPECT_EQ(before, test::read_file(dir_ / "settings.json"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(handheld.was_contacted());
}

// With server.handhelds.allow set, an add outside it, or naming a host
// (which cannot be checked without resolving it), is a bad add: the
// connection ends, nothing is stored, unblocked or woken.
TEST_F(ApiTest, AddOutsideTheWakeUpRangesIsABadAdd) {
  test::SilentPort handheld;
  start_server({{"server", {{"logging", {{"level", "DEBUG"}}}, {"handhelds", {{"allow", {"127.0.0.2", "fd00::/8"}}}}}},
                {"equipment",
                 {{"handhelds",
                   {{"dev-9", {{"deviceId", "dev-9"}, {"ip", "127.0.0.1"}, {"port", handheld.port()}, {"blocked", true}}}}}}}});
  const std::string before = test::read_file(dir_ / "settings.json");
  const struct {
    const char* ip;
    const char* logged;
  } cases[] = {
      {"127.0.0.1", "add_handheld: 127.0.0.1 is outside server.handhelds.allow"},  // the blocked entry's
      {"::ffff:127.0.0.1", "add_handheld: ::ffff:127.0.0.1 is outside server.handhelds.allow"},
      {"::1", "add_handheld: ::1 is outside"},
      {"localhost", "add_handheld: ip must be an IP address while server.handhelds.allow is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto api = join("/api");
    api->send_json({{"action", "add_handheld"}, {"ip", c.ip}, {"port", handheld.port()}});
    EXPECT_TRUE(api->wait_closed().has_value());
    EXPECT_TRUE(server_->wait_for_output(c.logged, 5s)) << server_->output();
  }
  EXPECT_EQ(before, test::read_file(dir_ / "settings.json"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(handheld.was_contacted());

  // Inside the ranges an add goes on as ever (its wake-up finds nobody
  // on 127.0.0.2).
  auto api = join("/api");
  api->send_json({{"action", "add_handheld"}, {"ip", "127.0.0.2"}, {"port", test::closed_port()}});
  EXPECT_EQ(9, reply(*api)["message_id"]);
  EXPECT_EQ(2u, saved_table().size());
}

TEST_F(ApiTest, AddTakesAddressesOfEitherFamilyAndHostNamesAcrossTheTcpRange) {
  start();
  const struct {
    json ip, port;
    int message_id;  // 9 added, 8 already known
  } cases[] = {{"127.0.0.1", 0, 9},   {"127.0.0.1", 65535, 9},  {"127.0.0.1", " 65535 ", 8},
               {"::1", 4000, 9},      {"localhost", 4001, 9},   {"localhost.", 4002, 9},
               {"pda-7.Warehouse", 4003, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip.dump() + " " + c.port.dump());
    auto api = join("/api");
    api->send_json({{"action", "add_handheld"}, {"ip", c.ip}, {"port", c.port}});
    EXPECT_EQ(c.message_id, reply(*api)["message_id"]);
  }
  EXPECT_EQ(std::size(cases) - 1, saved_table().size());
}

// Records nested past the limit, with an integer past 64 bits that sends
// the text to the second parser: refused as any bad message, the server
// and its other connections go on.
TEST_F(ApiTest, DeepMessageWithABigIntegerEndsOnlyItsConnection) {
  start();
  const std::string big = "123456789012345678901234567890";
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string before = test::read_file(dir_ / "settings.json");
  auto other = join("/api");
  for (const std::string& request :
       {R"({"action": "add_handheld", "ip": )" + big + R"(, "port": )" + deep + "}",
        R"({"action": "sync_handhelds", "n": )" + big + R"(, "server_data": {"goods": )" + deep + "}}",
        R"({"action": "sync_handhelds", "server_data": {"goods": )" + deep + "}, \"n\": " + big + "}"}) {
    SCOPED_TRACE(request.substr(0, 80));
    auto api = join("/api");
    api->send_text(request);
    EXPECT_TRUE(api->wait_closed().has_value());
  }
  EXPECT_TRUE(server_->running());
  other->send_json({{"action", "get_handhelds"}});
  EXPECT_EQ("server returned nothing", reply(*other)["error"]);
  EXPECT_EQ(before, test::read_file(dir_ / "settings.json"));
}

// A server_data that parsed at the limit cannot travel inside a session:
// the sync is refused before any handheld's session changes.
TEST_F(ApiTest, SyncWithServerDataTooDeepForACommandChangesNoSession) {
  start();
  json session;
  auto handheld = join("/tsd/h1", &session);
  auto api = join("/api");
  const std::size_t lists = JSON_MAX_DEPTH - 2;  // under the record server_data and the request
  api->send_text(R"({"action": "sync_handhelds", "server_data": {"goods": )" + std::string(lists, '[') +
                 std::string(lists, ']') + "}}");
  EXPECT_TRUE(api->wait_closed().has_value());
  EXPECT_TRUE(quiet(*handheld));
  auto again = join("/api");
  again->send_json({{"action", "sync_handhelds"}, {"server_data", nullptr}});
  json command = reply(*handheld);
  EXPECT_EQ("beginExchange", command["command"]);
  EXPECT_TRUE(command["session"]["server_data"].is_null());
}

TEST_F(ApiTest, UnknownActionRepliesUnknownEventAndKeepsTheConnection) {
  start();
  auto api = join("/api");
  for (const char* request : {R"({"action": "reboot"})", R"({})", R"({"action": 5})"}) {
    SCOPED_TRACE(request);
    api->send_text(request);
    EXPECT_EQ(R"({"action": "status", "message": "\u043d\u0435\u0438\u0437\u0432\u0435\u0441\u0442\u043d\u043e\u0435 )"
              R"(\u0441\u043e\u0431\u044b\u0442\u0438\u0435", "keep_conn": true})",
              message_text(reply(*api)));
  }
}

TEST_F(ApiTest, DelBlocksTheEntryKeepingOnlyItsAddressAndId) {
  const unsigned short port = test::closed_port();
  start({{"dev-1", {{"ip", "127.0.0.1"}, {"port", port}, {"title", "Склад"}, {"settings", {{"a", 1}}}, {"config", {{"b", 2}}}}},
         {"dev-2", {{"title", "no address"}}}});
  auto api = join("/api");
  api->send_json({{"action", "del_handheld"}, {"id", "dev-1"}});
  EXPECT_EQ(R"({"action": "status", "message_id": 7, "keep_conn": false})", message_text(reply(*api)));
  api->send_json({{"action", "del_handheld"}, {"id", "dev-2"}});
  EXPECT_EQ(7, reply(*api)["message_id"]);
  EXPECT_EQ(json({{"blocked", true}, {"deviceId", "dev-1"}, {"ip", "127.0.0.1"}, {"port", port}}), saved_table()["dev-1"]);
  EXPECT_EQ(json({{"blocked", true}, {"deviceId", "dev-2"}}), saved_table()["dev-2"]);

  for (const char* request : {R"({"action": "del_handheld", "id": "nope"})", R"({"action": "del_handheld"})"}) {
    SCOPED_TRACE(request);
    api->send_text(request);
    EXPECT_TRUE(quiet(*api));
  }
}

TEST_F(ApiTest, ListingGivesNullsForMissingMembersAndRecentlySeenFalseBeforeIdentification) {
  start({{"a", {{"deviceId", "a"}}},
         {"b", {{"ip", "127.0.0.1"}, {"port", "4001"}, {"blocked", true}, {"title", "Склад"}}},
         {"c", {{"port", 4000.9}, {"blocked", true}}},
         {"d", {{"port", "x"}, {"blocked", 0}}}});
  auto handheld = join("/tsd/a");  // connected, not yet identified
  auto api = join("/api");
  api->send_json({{"action", "get_handhelds"}});
  const json items = json::parse(R"([
    {"device_id": "a", "ip": null, "port": null, "blocked": null, "recently_seen": false, "title": null},
    {"device_id": "b", "ip": "127.0.0.1", "port": 4001, "blocked": true, "recently_seen": false, "title": "Склад"},
    {"device_id": "c", "ip": null, "port": 4000, "blocked": true, "recently_seen": false, "title": null},
    {"device_id": "d", "ip": null, "port": null, "blocked": 0, "recently_seen": false, "title": null}])");
  EXPECT_EQ(message_text({{"action", "upload"}, {"handhelds", items}, {"keep_conn", false}}), message_text(reply(*api)));
}

TEST_F(ApiTest, ListingOfAnEmptyTableRepliesServerReturnedNothing) {
  for (const json& table : {json(nullptr), json::object()}) {
    SCOPED_TRACE(table.dump());
    start(table);
    auto api = join("/api");
    api->send_json({{"action", "get_handhelds"}});
    EXPECT_EQ(R"({"error": "server returned nothing", "keep_conn": false})", message_text(reply(*api)));
    TearDown();
  }
  server_.reset();
}

TEST_F(ApiTest, SyncWithNoSelectedHandheldRepliesNothingToStart) {
  start();
  auto other_api = join("/api");
  auto api = join("/api");
  api->send_json({{"action", "sync_handhelds"}, {"server_data", {{"goods", json::array()}}}});
  EXPECT_EQ(R"({"action": "status", "message_id": 5, "keep_conn": false})", message_text(reply(*api)))
      << "management clients are never selected";

  auto handheld = join("/tsd/h1");
  api->send_json({{"action", "sync_handhelds"}, {"accepted_handhelds", {"h2"}}});
  EXPECT_EQ(5, reply(*api)["message_id"]);
  EXPECT_TRUE(quiet(*handheld));
  EXPECT_TRUE(quiet(*other_api));
}

TEST_F(ApiTest, SyncSendsBeginExchangeWithTheSessionToEverySelectedHandheld) {
  start({{"h2", {{"deviceId", "h2"}, {"blocked", true}}}});
  json h1_session, h2_session, api_session;
  auto h1 = join("/tsd/h1", &h1_session);
  auto h2 = join("/tsd/h2", &h2_session);
  auto api = join("/api", &api_session);
  const json server_data = {{"goods", json::array()}, {"orders", json::array()}, {"users", {{{"name", "Иванов"}}}},
                            {"cells", json::array()}};
  const struct {
    json accepted;  // absent when null
    bool h1_started, h2_started;
  } cases[] = {{nullptr, true, true}, {json::array(), true, true}, {{"h2"}, false, true}, {{"h1", "zz"}, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted.dump());
    json request = {{"action", "sync_handhelds"}, {"server_data", server_data}};
    if (!c.accepted.is_null()) request["accepted_handhelds"] = c.accepted;
    api->send_json(request);
    for (auto [client, session, started] : {std::tuple{h1.get(), &h1_session, c.h1_started},
                                            std::tuple{h2.get(), &h2_session, c.h2_started}}) {
      if (!started) {
        EXPECT_TRUE(quiet(*client));
        continue;
      }
      // A second sync starts the handheld over at its first step.
      json expected_session = *session;
      expected_session["server_data"] = server_data;
      expected_session["server_ws_id"] = api_session["id"];
      expected_session["current"] = {{"action", "download"}, {"step", "beginExchange"}};
      json command = reply(*client);
      EXPECT_EQ("serverData", command["event"]);
      EXPECT_EQ(36u, command["id"].get<std::string>().size());
      EXPECT_EQ("beginExchange", command["command"]);
      EXPECT_EQ(expected_session, command["session"]);
      EXPECT_EQ(true, command["noRequest"]);
      EXPECT_EQ(true, command["keep_conn"]);
    }
    EXPECT_TRUE(quiet(*api)) << "the client hears back when the exchanges end";
  }
}

}  // namespace
}  // namespace hs
