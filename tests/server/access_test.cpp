// Who may use "/api" and the plain HTTP requests, against the real server
// executable on 127.0.0.1: an address list that leaves the loopback peer
// out, and a token in the query or in an Authorization header.
#include "server/access.h"

#include "support/handheld_sim.h"
#include "support/fixtures.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::Headers;
using test::http_request;
using test::read_file;
using test::WsClient;
namespace fs = std::filesystem;

constexpr const char* TOKEN = "Tk-4f9a1c77e2d0b3a8";

class Access : public test::LiveServer {
 protected:
  Access() { expect_clean_stop_ = true; }
  void start(const json& server) {
    json settings = {{"server", {{"logging", {{"level", "DEBUG"}}}}}};
    settings["server"].update(server);
    start_server(settings);
  }
  std::string log_file() { return read_file(dir_ / "log" / "log.log"); }
  // The session a client on `path` is welcomed with; every message it got
  // up to the welcome goes into `seen`.
  json welcome(WsClient& client, std::string* seen = nullptr) {
    for (;;) {
      std::string text = client.read_text();
      if (seen) *seen += text;
      json message = parse_json(text);
      if (message.value("action", json()) == "status") return message["session"];
    }
  }
  // The next message that is not a connection count; the counts go into
  // `seen`.
  static json reply(WsClient& client, std::string* seen = nullptr) {
    for (;;) {
      std::string text = client.read_text();
      json message = parse_json(text);
      if (message.value("action", json()) != "users") return message;
      if (seen) *seen += text;
    }
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(Access, AddressOutsideTheListIsRefusedOnApiAndHttpWhileHandheldsExchange) {
  start({{"api", {{"allow", {"10.0.0.0/8", "fd00::/8"}}}}});
  EXPECT_EQ(403, http_request(port_, "/api", {}, true).status);
  EXPECT_EQ(403, http_request(port_, "/api?x=1", {}, true).status);
  EXPECT_EQ(403, http_request(port_, "/").status);
  EXPECT_EQ(403, http_request(port_, "/status.json").status);
  EXPECT_EQ(403, http_request(port_, "/metrics").status);
  EXPECT_THROW(WsClient(port_, "/api", 2s), std::exception);

  // Handheld paths are never checked: a whole exchange goes through.
  fs::create_directories(dir_ / "goods");
  test::make_handheld_db("--exchange-dir '" + (dir_ / "goods").string() + "' --in-goods 5 --goods 5 --seed 3");
  test::HandheldSim sim(port_, "dev-1");
  sim.files["DataBase.db"] = test::handheld_db_bytes(dir_.path(), "--goods 5 --closed-docs 1 --lines 2 --seed 3");
  ASSERT_TRUE(sim.run_exchange()) << sim.last_error();
  EXPECT_EQ("stopExchange", sim.command_names().back());
  // "/api" with more segments is handheld handling, as it always was.
  WsClient api_like(port_, "/api/x");
  EXPECT_EQ("api", welcome(api_like)["path"]);

  // Five refusals from one address, one line naming it.
  const std::string log = log_file();
  EXPECT_EQ(1u, count(log, "Access refused to 127.0.0.1 on ")) << log;
  EXPECT_NE(std::string::npos, log.find("the address is not in server.api.allow")) << log;
}

TEST_F(Access, AddressInTheListIsServedOnApi) {
  start({{"api", {{"allow", {"10.0.0.0/8", "127.0.0.1"}}}}});
  WsClient api(port_, "/api");
  EXPECT_EQ("api", welcome(api)["path"]);
  api.send_json({{"action", "get_handhelds"}});
  EXPECT_EQ("server returned nothing", reply(api).value("error", ""));
}

TEST_F(Access, TokenIsTakenFromQueryOrHeaderAndNeverShown) {
  start({{"api", {{"token", TOKEN}}}});
  const std::string bearer = std::string("Bearer ") + TOKEN;
  const struct {
    std::string target;
    Headers headers;
    int status;
  } cases[] = {
      {"/api", {}, 401},
      {"/api?token=", {}, 401},
      {"/api?token=wrong-guess", {}, 401},
      {"/api?token=" + std::string(TOKEN) + "x", {}, 401},
      {"/api", {{"Authorization", "Bearer wrong-guess"}}, 401},
      {"/api", {{"Authorization", std::string("Basic ") + TOKEN}}, 401},
      {"/api?x=%zz&token=" + std::string(TOKEN), {}, 401},
      {"/api?token=" + std::string(TOKEN), {}, 101},
      {"/api?token=" + std::string(TOKEN), {{"Authorization", "Bearer wrong-guess"}}, 101},
      {"/api", {{"Authorization", bearer}}, 101},
      {"/api", {{"Authorization", "bearer  " + std::string(TOKEN) + " "}}, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.status, http_request(port_, c.target, c.headers, true).status);
  }
  // Plain HTTP requests (the status page) are guarded too.
  EXPECT_EQ(401, http_request(port_, "/").status);
  EXPECT_EQ(200, http_request(port_, "/", {{"Authorization", bearer}}).status);
  EXPECT_EQ(200, http_request(port_, "/?token=" + std::string(TOKEN)).status);
  EXPECT_EQ(401, http_request(port_, "/metrics").status);
  EXPECT_EQ(200, http_request(port_, "/metrics", {{"Authorization", bearer}}).status);
  // The page says a token is set, and never shows it.
  const auto status = http_request(port_, "/status.json?token=" + std::string(TOKEN));
  ASSERT_EQ(200, status.status);
  EXPECT_EQ(std::string::npos, status.body.find(TOKEN));
  EXPECT_EQ(true, parse_json(status.body)["server"]["access"]["server.api.token"]);
  // Handheld paths need none.
  WsClient handheld(port_, "/tsd/dev-2");
  EXPECT_EQ("tsd", welcome(handheld)["path"]);

  // A management client on the query form is routed as "/api", its session
  // and everything it and the others receive free of the token.
  std::string seen;
  WsClient api(port_, "/api?token=" + std::string(TOKEN));
  EXPECT_EQ("api", welcome(api, &seen)["path"]);
  WsClient by_header(port_, "/api", 10s, {{"Authorization", bearer}});
  EXPECT_EQ("api", welcome(by_header, &seen)["path"]);
  api.send_json({{"action", "get_handhelds"}});
  EXPECT_EQ("server returned nothing", reply(api, &seen).value("error", ""));
  EXPECT_EQ(std::string::npos, seen.find(TOKEN)) << seen;
  EXPECT_EQ(std::string::npos, seen.find("token")) << seen;

  const std::string log = log_file();
  EXPECT_NE(std::string::npos, log.find("Access refused to 127.0.0.1 on /api: no token")) << log;
  EXPECT_NE(std::string::npos, log.find("Got websocket request on path /api: ")) << log;
  EXPECT_EQ(std::string::npos, log.find(TOKEN)) << log;
  EXPECT_EQ(std::string::npos, server_->output().find(TOKEN));
}

// Each bad value stops the start (status 1) with a line naming the key;
// the token itself is never printed.
TEST(AccessSettings, UnusableValueStopsTheStart) {
  const struct {
    json server;
    const char* says;
  } cases[] = {
      {{{"api", {{"allow", "127.0.0.1"}}}}, "server.api.allow must be a list"},
      {{{"api", {{"allow", {"127.0.0.1", "localhost"}}}}}, "\"localhost\" is not an IPv4 or IPv6 address"},
      {{{"api", {{"allow", {"10.0.0.1/8"}}}}}, "\"10.0.0.1/8\" has bits set past its prefix length; the range starts at 10.0.0.0/8"},
      {{{"api", {{"allow", {"10.0.0.0/33"}}}}}, "\"10.0.0.0/33\" is not a CIDR range"},
      {{{"api", {{"allow", {"fe80::1%lo"}}}}}, "has a zone index"},
      {{{"api", {{"allow", {7}}}}}, "server.api.allow: every entry must be a text"},
      {{{"api", {{"token", ""}}}}, "server.api.token must not be empty"},
      {{{"api", {{"token", 123456}}}}, "server.api.token must be a text, not a number"},
      {{{"api", {{"token", "two words"}}}}, "server.api.token may hold only visible ASCII"},
      {{{"handhelds", {{"allow", {"192.168.1.0/24", "::ffff:10.0.0.0/200"}}}}}, "server.handhelds.allow: \"::ffff:10.0.0.0/200\""},
      {{{"api", "open"}}, "server.api must be a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    test::TempDir dir;
    test::write_server_files(dir.path(), test::test_settings(test::free_port(), {{"server", c.server}}));
    test::ServerProcess server(dir.path());
    server.start();
    EXPECT_EQ(1, server.wait_exit());
    EXPECT_NE(std::string::npos, server.output().find(c.says)) << server.output();
    EXPECT_EQ(std::string::npos, server.output().find("two words"));
    EXPECT_EQ(std::string::npos, server.output().find("123456"));
  }
}

}  // namespace
}  // namespace hs
