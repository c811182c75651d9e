// The status page, status.json and the exchange history through the real
// executable, with simulated handhelds mid-exchange, failing, blocked and
// dropped.
#include "server/status_http.h"

#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/http_get.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/wait_until.h"

#include "core/log.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::HandheldSim;
using test::http_get;
using test::read_file;
using test::write_file;
using test::WsClient;
namespace fs = std::filesystem;

class Status : public test::LiveServer {
 protected:
  // Sync type "api": the closed documents of an exchange a handheld starts
  // wait in the outbox for a management client's sync request.
  void start(const json& extra = json::object()) {
    json settings = {{"server", {{"sync-format", {{"type", "api"}}}}},
                     {"equipment",
                      {{"handhelds",
                        {{"dev-1", {{"ip", "127.0.0.1"}, {"port", 1}, {"deviceId", "dev-1"}, {"title", "Склад <b>1</b>"}}},
                         {"dev-b", {{"ip", "127.0.0.1"}, {"port", 1}, {"deviceId", "dev-b"}, {"blocked", true}}}}}}}};
    settings.merge_patch(extra);
    start_server(settings);
  }
  std::unique_ptr<HandheldSim> handheld(const std::string& id) {
    if (db_.empty()) db_ = test::handheld_db_bytes(dir_.path(), "--goods 20 --closed-docs 2 --open-docs 1 --lines 3 --seed 7");
    auto sim = std::make_unique<HandheldSim>(port_, id);
    sim->files["DataBase.db"] = db_;
    return sim;
  }
  json status() {
    test::HttpAnswer answer = http_get(port_, "/status.json");
    EXPECT_EQ(200, answer.status) << answer.body;
    return answer.body_json();
  }
  // The connected handheld `id` in status.json, null when not there.
  static json connected(const json& status, const std::string& id) {
    for (const json& h : status["connections"]["handhelds"])
      if (h["deviceId"] == id) return h;
    return nullptr;
  }
  static json table_row(const json& status, const std::string& id) {
    for (const json& h : status["handhelds"])
      if (h["deviceId"] == id) return h;
    return nullptr;
  }
  // Polls status.json until `done` holds for it.
  json status_until(const std::function<bool(const json&)>& done) {
    json s;
    if (!test::wait_until([&] { return done(s = status()); }, 10s))
      ADD_FAILURE() << "status.json never showed it: " << s.dump();
    return s;
  }
  std::vector<json> history_lines() {
    std::vector<json> out;
    std::istringstream in(read_file(dir_ / "goods" / "history" / "exchanges.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
    return out;
  }
  // Answers commands up to and including the first `name`.
  static void serve_through(HandheldSim& sim, const std::string& name) {
    while (sim.handle_one() != name) {
    }
  }

  std::string db_;
};

TEST_F(Status, ShowsAnExchangeMidwayThenItsHistory) {
  start();
  WsClient manager(port_, "/api");
  auto sim = handheld("dev-1");
  sim->send_start_request();
  // The reply to the first removeFile sets off the synchronisation; the
  // server then waits for the reply to createFile, which never comes yet.
  serve_through(*sim, "removeFile");
  json s = status_until([](const json& s) { return connected(s, "dev-1")["step"] == "createFile"; });
  json hh = connected(s, "dev-1");
  EXPECT_EQ("Склад <b>1</b>", hh["title"]);
  EXPECT_EQ("127.0.0.1", hh["ip"]);
  // The pulled database came up in base64.
  EXPECT_GT(hh["bytes_up"].get<long long>(), static_cast<long long>(db_.size() * 4 / 3));
  EXPECT_GT(hh["bytes_down"].get<long long>(), 0);
  EXPECT_GE(hh["exchange_seconds"].get<double>(), hh["step_seconds"].get<double>());
  ASSERT_EQ(1u, s["connections"]["managers"].size());
  EXPECT_EQ("127.0.0.1", s["connections"]["managers"][0]["ip"]);
  // Both closed documents wait in the outbox for a management client.
  EXPECT_EQ(2, s["waiting"]["outbox"]["documents"]);
  EXPECT_EQ(json({{"api", 2}}), s["waiting"]["outbox"]["by_mode"]);
  EXPECT_TRUE(s["waiting"]["outbox"]["oldest"].is_string());
  EXPECT_EQ(0, s["waiting"]["orders_writer"]["queued"]);
  EXPECT_EQ(true, table_row(s, "dev-1")["connected"]);
  EXPECT_EQ(true, table_row(s, "dev-b")["blocked"]);
  EXPECT_EQ("api", s["server"]["sync_type"]);
  EXPECT_EQ("1.4", s["server"]["version"]);
  EXPECT_EQ("127.0.0.1:" + std::to_string(port_), s["server"]["address"]);
  EXPECT_EQ(0, s["today"]["finished"]);
  EXPECT_FALSE(fs::exists(dir_ / "goods" / "history" / "exchanges.jsonl"));

  ASSERT_TRUE(sim->serve()) << sim->last_error();
  s = status_until([](const json& s) { return s["today"]["finished"] == 1; });
  EXPECT_TRUE(connected(s, "dev-1")["step"].is_null());
  EXPECT_EQ(0, s["today"]["failed"]);
  EXPECT_TRUE(s["today"]["median_seconds"].is_number());
  json last = table_row(s, "dev-1")["last_exchange"];
  EXPECT_EQ("done", last["result"]);
  EXPECT_EQ(2, last["documents_out"]);

  std::vector<json> lines = history_lines();
  ASSERT_EQ(1u, lines.size());
  const json& line = lines[0];
  EXPECT_EQ(last, line);
  std::vector<std::string> members;
  for (const auto& item : line.items()) members.push_back(item.key());
  EXPECT_EQ((std::vector<std::string>{"deviceId", "ip", "session", "started", "ended", "seconds", "result", "message",
                                      "step", "bytes_up", "bytes_down", "documents_out", "documents_in", "out",
                                      "out_more", "in", "in_more"}),
            members);
  // No management client asked for this exchange: its documents wait in
  // the outbox, each listed with its lines.
  const json& sent = sim->session()["orders_out"];
  ASSERT_EQ(2u, line["out"].size());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json({{"title", sent[i]["title"]}, {"type", sent[i].value("type", json(nullptr))},
                    {"lines", sent[i].value("list", json::array()).size()},
                    {"went", "outbox"}}),
              line["out"][i]);
  }
  EXPECT_EQ(0, line["out_more"]);
  EXPECT_EQ("dev-1", line["deviceId"]);
  EXPECT_EQ(sim->session()["id"], line["session"]);
  EXPECT_EQ("stopExchange", line["step"]);
  EXPECT_TRUE(line["message"].is_null());
  EXPECT_LE(line["started"].get<std::string>(), line["ended"].get<std::string>());
  // The whole database went up and came back down.
  EXPECT_GT(line["bytes_up"].get<long long>(), static_cast<long long>(db_.size()));
  EXPECT_GT(line["bytes_down"].get<long long>(), static_cast<long long>(db_.size()));
}

TEST_F(Status, FailedBlockedAndDroppedExchangesGoIntoTheHistory) {
  start();
  auto failing = handheld("dev-f");
  failing->intercept = [](const json& command) -> std::optional<json> {
    if (command["command"] == "openFile") return json{{"success", false}, {"error", "disk <full>"}};
    return std::nullopt;
  };
  EXPECT_FALSE(failing->run_exchange(1500ms));
  auto blocked = handheld("dev-b");
  ASSERT_TRUE(blocked->run_exchange()) << blocked->last_error();
  {
    auto dropped = handheld("dev-d");
    dropped->send_start_request();
    serve_through(*dropped, "readFile");
    status_until([](const json& s) { return connected(s, "dev-d")["step"] == "closeReadedFile"; });
    dropped->client().drop();
  }
  json s = status_until([](const json& s) { return s["today"]["failed"] == 3; });
  EXPECT_EQ(0, s["today"]["finished"]);
  EXPECT_EQ(json({{"blocked", 1}, {"failed", 2}}), s["today"]["results"]);
  EXPECT_TRUE(s["today"]["median_seconds"].is_null());
  json b = table_row(s, "dev-b");
  EXPECT_EQ("blocked", b["last_exchange"]["result"]);
  EXPECT_EQ("stopExchange", b["last_exchange"]["step"]);
  EXPECT_TRUE(b["last_seen"].is_string());
  // The devices that entered the table by their exchange are listed too.
  EXPECT_EQ("failed", table_row(s, "dev-f")["last_exchange"]["result"]);

  test::HttpAnswer answer = http_get(port_, "/history.json?device=dev-f");
  ASSERT_EQ(200, answer.status);
  json f = answer.body_json();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ("failed", f[0]["result"]);
  EXPECT_EQ("disk <full>", f[0]["message"]);
  EXPECT_EQ("openFile", f[0]["step"]);

  json d = http_get(port_, "/history.json?device=dev-d").body_json();
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ("failed", d[0]["result"]);
  EXPECT_EQ("closeReadedFile", d[0]["step"]);
  EXPECT_NE(std::string::npos, d[0]["message"].get<std::string>().find("Websocket routine error")) << d[0];

  // Newest first, bounded by limit.
  json all = http_get(port_, "/history.json").body_json();
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("dev-d", all[0]["deviceId"]);
  EXPECT_EQ("dev-f", all[2]["deviceId"]);
  json one = http_get(port_, "/history.json?limit=1").body_json();
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ(all[0], one[0]);

  // A crash loses none of the lines already written, and a restart goes on
  // with today's figures and the last exchanges.
  server_->signal(SIGKILL);
  server_->wait_exit();
  EXPECT_EQ(3u, history_lines().size());
  server_ = std::make_unique<test::ServerProcess>(dir_.path());
  server_->start();
  ASSERT_TRUE(server_->wait_for_output("Listening on ")) << server_->output();
  s = status();
  EXPECT_EQ(3, s["today"]["failed"]);
  EXPECT_EQ("blocked", table_row(s, "dev-b")["last_exchange"]["result"]);
}

// status.json's state and problems for a monitor: "ok" with none on a
// healthy server, even with documents waiting for a client (not long yet)
// and an exchange just done; the waiting documents listed one by one.
TEST_F(Status, AHealthyServerIsOkAndListsWhatWaits) {
  start();
  json s = status();
  EXPECT_EQ("state", s.begin().key());
  EXPECT_EQ("ok", s["state"]);
  EXPECT_EQ(json::array(), s["problems"]);
  auto sim = handheld("dev-1");
  ASSERT_TRUE(sim->run_exchange()) << sim->last_error();
  s = status_until([](const json& s) { return s["today"]["finished"] == 1; });
  EXPECT_EQ("ok", s["state"]) << s["problems"];
  EXPECT_EQ(json::array(), s["problems"]);
  const json& listed = s["waiting"]["outbox"]["listed"];
  ASSERT_EQ(2u, listed.size()) << s["waiting"];
  for (const json& document : listed) {
    EXPECT_EQ("dev-1", document["deviceId"]);
    EXPECT_TRUE(document["title"].is_string() && !document["title"].get<std::string>().empty()) << document;
    EXPECT_TRUE(document["type"].is_string()) << document;
    EXPECT_EQ(s["waiting"]["outbox"]["oldest"], document["since"]);
  }
  EXPECT_EQ(0, s["waiting"]["outbox"]["older"]);
  EXPECT_EQ(false, s["waiting"]["orders_writer"]["failing"]);
  EXPECT_TRUE(s["waiting"]["orders_writer"]["recovered"].is_null());
  EXPECT_EQ(false, table_row(s, "dev-1")["failed"]);
}

// server.status.stuck_after and outbox_after: whole seconds from 1; any
// other value is the default, never a page that stops working.
TEST_F(Status, TheAttentionLimitsFallBackToTheirDefaults) {
  const struct {
    json value;
    int stuck_after, outbox_after;
  } cases[] = {
      {5, 5, 5},          {1, 1, 1},         {"5", 120, 600},         {0, 120, 600}, {-3, 120, 600},
      {2.5, 120, 600},    {true, 120, 600},  {nullptr, 120, 600},     {json::array({5}), 120, 600},
      {3000000000LL, 120, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    start({{"server", {{"status", {{"stuck_after", c.value}, {"outbox_after", c.value}}}}}});
    json s = status();
    EXPECT_EQ(c.stuck_after, s["server"]["stuck_after"]);
    EXPECT_EQ(c.outbox_after, s["server"]["outbox_after"]);
    EXPECT_EQ("ok", s["state"]);
    server_.reset();
  }
  // Not a record at all.
  start({{"server", {{"status", 7}}}});
  EXPECT_EQ(120, status()["server"]["stuck_after"]);
}

// The problems one by one, each for the device and step it concerns, and
// each gone once its cause is: a step held past stuck_after, the orders
// file unreadable (the writer refuses it and the documents wait), a device
// whose reply said no. The device's reason is text, not its raw reply; the
// warning repeated at each retry shows once, counted.
TEST_F(Status, SaysWhatIsWrongUntilItIsMended) {
  const fs::path orders_file = dir_ / "goods" / "orders_out.json";
  fs::create_directories(orders_file.parent_path());
  test::write_file(orders_file, "{not json");
  start({{"server",
          {{"sync-format", {{"type", "json"}, {"retry_interval", 1}}},
           {"status", {{"stuck_after", 1}, {"outbox_after", 1}}}}}});
  auto done = handheld("dev-1");
  ASSERT_TRUE(done->run_exchange()) << done->last_error();
  auto failing = handheld("dev-f");
  failing->intercept = [](const json& command) -> std::optional<json> {
    if (command["command"] == "openFile")
      return json{{"success", false}, {"error", {{"code", 28}, {"message", "No space <left> on device"}}}};
    return std::nullopt;
  };
  EXPECT_FALSE(failing->run_exchange(1500ms));
  auto held = handheld("dev-s");
  held->send_start_request();
  serve_through(*held, "removeFile");  // the reply to createFile never comes

  auto kinds = [](const json& s) {
    std::set<std::string> out;
    for (const json& p : s["problems"]) out.insert(p["kind"].get<std::string>());
    return out;
  };
  auto find = [](const json& list, const std::string& member, const std::string& value) {
    for (const json& item : list)
      if (item[member].is_string() && item[member].get<std::string>().find(value) != std::string::npos) return item;
    return json(nullptr);
  };
  const std::set<std::string> all = {"stuck_step", "orders_writer", "outbox", "handheld_failed"};
  json s = status_until([&](const json& s) {
    return kinds(s) == all && s["waiting"]["outbox"]["older_devices"].size() == 2 &&
           find(s["log"], "text", "closed documents wait in the outbox")["count"] >= 2;
  });
  EXPECT_EQ("attention", s["state"]);
  json stuck = find(s["problems"], "kind", "stuck_step");
  EXPECT_EQ("dev-s", stuck["deviceId"]);
  EXPECT_EQ("createFile", stuck["step"]);
  EXPECT_NE(std::string::npos, stuck["text"].get<std::string>().find("sending the updated database")) << stuck;
  json held_now = connected(s, "dev-s");
  EXPECT_EQ(true, held_now["stuck"]);
  EXPECT_EQ("the server is sending the updated database to the device", held_now["step_text"]);
  EXPECT_EQ(false, connected(s, "dev-1")["stuck"]);

  EXPECT_EQ(true, s["waiting"]["orders_writer"]["failing"]);
  EXPECT_NE(std::string::npos, find(s["problems"], "kind", "orders_writer")["text"].get<std::string>().find(
                                   "cannot be read"));
  // Both exchanges that got through the synchronisation left theirs.
  const json& outbox = s["waiting"]["outbox"];
  EXPECT_EQ(4, outbox["documents"]);
  EXPECT_EQ(json({"dev-1", "dev-s"}), outbox["older_devices"]);
  EXPECT_NE(std::string::npos, find(s["problems"], "kind", "outbox")["text"].get<std::string>().find("dev-1, dev-s"));

  json failed = find(s["problems"], "kind", "handheld_failed");
  EXPECT_EQ("dev-f", failed["deviceId"]);
  EXPECT_EQ("openFile", failed["step"]);
  EXPECT_NE(std::string::npos, failed["text"].get<std::string>().find(": No space <left> on device")) << failed;
  EXPECT_EQ("No space <left> on device", table_row(s, "dev-f")["error_text"]);
  EXPECT_EQ(true, table_row(s, "dev-f")["failed"]);
  json device_line = find(s["log"], "text", "Ошибка");
  EXPECT_EQ("No space <left> on device", device_line["device_error"]) << device_line;

  // A warning repeated at each retry is one group, first and last apart.
  json repeated = find(s["log"], "text", "closed documents wait in the outbox");
  EXPECT_LE(repeated["first"].get<std::string>(), repeated["last"].get<std::string>());
  std::set<std::string> keys;
  for (const json& line : s["log"])
    EXPECT_TRUE(keys.insert(line["kind"].get<std::string>() + problem_group_key(line["text"].get<std::string>())).second)
        << line;

  // The accounting side mends the file: the next retry writes, the writer
  // has recovered and nothing waits.
  test::write_file(orders_file, "[]");
  s = status_until([&](const json& s) { return !kinds(s).count("orders_writer") && !kinds(s).count("outbox"); });
  EXPECT_EQ(false, s["waiting"]["orders_writer"]["failing"]);
  EXPECT_TRUE(s["waiting"]["orders_writer"]["recovered"].is_string()) << s["waiting"];
  EXPECT_GE(s["waiting"]["orders_writer"]["recovered"].get<std::string>(),
            s["waiting"]["orders_writer"]["last_failure"]["time"].get<std::string>());
  EXPECT_EQ(0, s["waiting"]["outbox"]["documents"]);
  EXPECT_EQ(json::array(), s["waiting"]["outbox"]["listed"]);

  ASSERT_TRUE(held->serve()) << held->last_error();
  failing->intercept = nullptr;
  ASSERT_TRUE(failing->run_exchange()) << failing->last_error();
  s = status_until([](const json& s) { return s["state"] == "ok"; });
  EXPECT_EQ(json::array(), s["problems"]);
}

TEST_F(Status, AnswersByPathAndMethod) {
  start();
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* content_type;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"HEAD", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/status.json", 200, "application/json"},
      {"GET", "/history.json", 200, "application/json"},
      {"GET", "/history.json?device=x%20y&limit=1000", 200, "application/json"},
      {"GET", "/history.json?limit=0", 400, "application/json"},
      {"GET", "/history.json?limit=1001", 400, "application/json"},
      {"GET", "/history.json?limit=5x", 400, "application/json"},
      {"GET", "/history.json?limit=-1", 400, "application/json"},
      {"GET", "/history.json?limit=1&limit=2", 400, "application/json"},
      {"GET", "/history.json?device=", 400, "application/json"},
      {"GET", "/history.json?device=%zz", 400, "application/json"},
      {"GET", "/history.json?devices=x", 400, "application/json"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/metrics/", 404, "application/json"},
      {"POST", "/metrics", 405, "application/json"},
      {"GET", "/history.json?document=x&device=y&limit=3", 200, "application/json"},
      {"GET", "/history.json?document=", 400, "application/json"},
      {"GET", "/api", 404, "application/json"},
      {"GET", "/tsd/dev-1", 404, "application/json"},
      {"GET", "/index.html", 404, "application/json"},
      {"POST", "/", 405, "application/json"},
      {"DELETE", "/status.json", 405, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    test::HttpAnswer answer = http_get(port_, c.target, c.method);
    EXPECT_EQ(c.status, answer.status) << answer.body;
    EXPECT_EQ(c.content_type, answer.header("Content-Type"));
    EXPECT_EQ("nosniff", answer.header("X-Content-Type-Options"));
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ("", answer.body);
    }
  }
  test::HttpAnswer page = http_get(port_, "/");
  EXPECT_NE(std::string::npos, page.body.find("<title>handheld-server status</title>"));
  EXPECT_EQ(page.body.size(), std::stoul(page.header("Content-Length")));
  // Nothing from outside may be loaded into it.
  EXPECT_NE(std::string::npos, page.header("Content-Security-Policy").find("default-src 'none'"));
  // An upgrade on the page's own path is a WebSocket connection as ever.
  WsClient client(port_, "/");
  EXPECT_EQ("users", client.read_json()["action"]);
}

// The lines of an exchange history: who moved which documents.
std::string history_line(const std::string& device, int n, const json& out, const json& in) {
  return message_text(json{{"deviceId", device}, {"ended", "2024-01-02 10:00:0" + std::to_string(n)}, {"n", n},
                           {"out", out}, {"in", in}});
}

TEST_F(Status, HistoryByDocumentTitle) {
  const fs::path file = dir_ / "goods" / "history" / "exchanges.jsonl";
  fs::create_directories(file.parent_path());
  auto doc = [](const json& title) { return json::array({{{"title", title}, {"type", "podbor"}}}); };
  write_file(file, history_line("dev-1", 1, doc("A-1"), json::array()) + "\n" +
                       history_line("dev-2", 2, doc("Заказ-1"), doc("A-10")) + "\n" +
                       history_line("dev-2", 3, json::array(), doc("A-1")) + "\n" +
                       message_text(json{{"kind", "delivery"}, {"deviceId", "dev-1"}, {"n", 4}, {"out", doc("A-1")}}) +
                       "\n");
  start();
  const std::string long_title(HISTORY_DEVICE_MAX_BYTES, 'x');
  const struct {
    std::string query;
    int status;
    std::vector<int> found;  // the records' n, in order
    std::string error;
  } cases[] = {
      {"document=A-1", 200, {4, 3, 1}, ""},  // out, in and a delivery; not A-10
      {"document=A-10", 200, {2}, ""},
      {"document=A-", 200, {}, ""},
      {"document=Nope", 200, {}, ""},
      {"document=A-1&device=dev-2", 200, {3}, ""},
      {"device=dev-1&document=A-1&limit=1", 200, {4}, ""},
      {"document=A-1&limit=2", 200, {4, 3}, ""},
      {"document=%D0%97%D0%B0%D0%BA%D0%B0%D0%B7-1", 200, {2}, ""},
      {"document=" + long_title, 200, {}, ""},
      {"document=", 400, {}, "document must be a document title of 1 to 1024 bytes"},
      {"document=" + long_title + "x", 400, {}, "document must be a document title of 1 to 1024 bytes"},
      {"document=A-1&document=A-10", 400, {}, "parameter document given twice"},
      {"document=%zz", 400, {}, "a parameter holds a broken %-escape"},
      {"document=%D0", 200, {}, ""},
      {"documents=A-1", 400, {}, "unknown parameter; known: device, document, limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    test::HttpAnswer answer = http_get(port_, "/history.json?" + c.query);
    ASSERT_EQ(c.status, answer.status) << answer.body;
    json body = answer.body_json();
    if (c.status != 200) {
      EXPECT_EQ(c.error, body["error"]);
      continue;
    }
    std::vector<int> found;
    for (const json& record : body) found.push_back(record["n"]);
    EXPECT_EQ(c.found, found);
  }
  // A delivery's line is no exchange of its device.
  json s = status();
  EXPECT_EQ(1, table_row(s, "dev-1")["last_exchange"]["n"]);
}

TEST_F(Status, TurnedOffAPlainRequestGetsWhatItGotBefore) {
  start({{"server", {{"status_page", false}}}});
  for (const char* target : {"/", "/status.json", "/history.json", "/metrics", "/nope"}) {
    SCOPED_TRACE(target);
    test::HttpAnswer answer = http_get(port_, target);
    EXPECT_EQ(426, answer.status);
    EXPECT_EQ("websocket", answer.header("Upgrade"));
  }
  WsClient client(port_, "/tsd/dev-1");
  EXPECT_EQ("users", client.read_json()["action"]);
}

}  // namespace
}  // namespace hs
