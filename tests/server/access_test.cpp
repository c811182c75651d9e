// Who may use "/api" and the plain HTTP requests, against the real server
// executable on 127.0.0.1: an address list that leaves the loopback peer
// out, and a token in the query or in an Authorization header.
#include "server/access.h"

#include "core/config.h"
#include "support/handheld_sim.h"
#include "support/fixtures.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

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

// One plain request to the server from the loopback address `source`
// (127.0.0.0/8 is all this machine's); the answer's status code, 0 when
// none came.
int status_from(const std::string& source, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// A sweep over hundreds of source addresses, each refused twice, takes a
// few lines and one summary a minute, whose counts add up to every
// refusal; the summary of the minute under way is written at the stop.
TEST_F(Access, RefusalsFromManyAddressesTakeAFewLinesAndASummary) {
  start({{"api", {{"allow", {"10.0.0.0/8"}}}}});
  constexpr int ADDRESSES = 300, ROUNDS = 2;
  auto source = [](int i) { return "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250); };
  for (int round = 0; round < ROUNDS; ++round)
    for (int i = 0; i < ADDRESSES; ++i) ASSERT_EQ(403, status_from(source(i), port_)) << source(i);
  server_->signal(SIGTERM);
  EXPECT_EQ(15, server_->wait_exit());

  const std::string log = log_file();
  const std::size_t lines = count(log, "Access refused to 127.0.");
  const std::regex summary("Access refused \u2026 and (\\d+) more refusals? from (\\d+) address(es)? in the last minute");
  std::size_t summaries = 0, held_back = 0, addresses = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it) {
    ++summaries;
    held_back += std::stoul((*it)[1]);
    addresses = std::stoul((*it)[2]);
  }
  ASSERT_GE(summaries, 1u) << log;
  EXPECT_EQ(std::size_t(ADDRESSES * ROUNDS), lines + held_back) << log;
  EXPECT_LE(lines, ACCESS_REFUSAL_LINES * summaries) << log;
  // All in one minute, as a sweep this size always is but on a machine
  // that stalls: the five lines, and the rest from every address.
  if (summaries == 1) {
    EXPECT_EQ(ACCESS_REFUSAL_LINES, lines);
    EXPECT_EQ(std::size_t(ADDRESSES), addresses);
  }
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
  const std::string t = TOKEN;
  const std::string bearer = "Bearer " + t;
  // Each request's outcome, and, with a session for each upgrade taken
  // (its welcome, a message, the status record while it is there, its
  // end), no trace of the token in any file the server wrote, on its
  // console or in status.json: on the management path and on every path
  // that only looks like it, handheld paths and the status page.
  const struct {
    std::string target;
    Headers headers;
    int status;
    bool upgrade = true;
  } cases[] = {
      {"/api", {}, 401},
      {"/api?token=", {}, 401},
      {"/api?token=wrong-guess", {}, 401},
      {"/api?token=" + t + "x", {}, 401},
      {"/api", {{"Authorization", "Bearer wrong-guess"}}, 401},
      {"/api", {{"Authorization", "Basic " + t}}, 401},
      {"/api?x=%zz&token=" + t, {}, 401},
      {"/api?token=" + t, {}, 101},
      {"/api?token=" + t, {{"Authorization", "Bearer wrong-guess"}}, 101},
      {"/api", {{"Authorization", bearer}}, 101},
      {"/api", {{"Authorization", "bearer  " + t + " "}}, 101},
      {"/api?a=1&token=" + t + "&b=2", {}, 101},
      {"/api?token=" + t + "&token=" + t, {}, 101},
      {"/api?%74oken=" + t, {}, 101},
      {"/API?token=" + t, {}, 101},
      {"/api/?token=" + t, {}, 101},
      {"/api;token=" + t, {}, 101},
      {"/tsd/x?token=" + t, {}, 101},
      {"/tsd/x?a=1&token=" + t + "&b=2", {}, 101},
      {"/tsd/x?%74oken=" + t + "&%74oken=" + t, {}, 101},
      {"/tsd/x?TOKEN=" + t, {}, 101},
      {"/tsd/x;token=" + t + "?a=1;token=" + t, {}, 101},
      {"/tsd/x", {{"Authorization", bearer}}, 101},
      {"/?token=" + t, {}, 200, false},
      {"/status.json?a=1&%74oken=" + t, {}, 200, false},
      {"/status.json;token=" + t, {}, 401, false},
      {"/?token=" + t + "x", {{"Authorization", "Bearer " + t + "x"}}, 401, false},
  };
  // Every file the server wrote: not settings.json, which holds the token,
  // nor the executable beside it (hundreds of MB in an instrumented build,
  // read again for every case).
  auto traces = [&] {
    std::string found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().filename() != "settings.json" &&
          entry.path() != server_->executable() && read_file(entry.path()).find(TOKEN) != std::string::npos)
        found += entry.path().string() + " ";
    if (server_->output().find(TOKEN) != std::string::npos) found += "(console) ";
    const auto status = http_request(port_, "/status.json", {{"Authorization", bearer}});
    if (status.status != 200 || status.body.find(TOKEN) != std::string::npos) found += "status.json";
    return found;
  };
  std::size_t requests = 0, ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.status, http_request(port_, c.target, c.headers, c.upgrade).status);
    if (c.status == 101) {
      ended += 1;  // the upgrade just taken
      WsClient client(port_, c.target, 10s, c.headers);
      welcome(client);
      client.send_json({{"action", "get_handhelds"}});
      ++requests;
      EXPECT_TRUE(test::wait_until([&] { return count(log_file(), "Got websocket request on path ") == requests; }));
      EXPECT_EQ("", traces()) << "while connected";
      client.close();
      ended += 1;
      EXPECT_TRUE(test::wait_until([&] { return count(log_file(), "Deleting socket ") == ended; }));
    }
    EXPECT_EQ("", traces());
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
