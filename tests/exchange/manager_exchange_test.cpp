// Exchanges a management client starts, and closed documents that wait in
// the outbox until somebody has them.
#include "delivery/outbox.h"

#include "files/json_files.h"
#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <iostream>
#include <map>
#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::HandheldSim;
using test::read_file;
using test::ServerProcess;
using test::TempDir;
using test::WsClient;
using test::write_file;
namespace fs = std::filesystem;

class ManagerExchange : public test::LiveServer {
 protected:
  void start(const json& extra_settings = json::object()) { start_server(extra_settings); }
  void stop() {
    server_->signal(SIGTERM);
    server_->wait_exit();
  }
  std::string db(int closed, int seed) {
    return test::handheld_db_bytes(dir_.path(), "--goods 20 --closed-docs " + std::to_string(closed) +
                                                    " --open-docs 1 --lines 3 --seed " + std::to_string(seed));
  }
  std::unique_ptr<WsClient> manager() {
    auto client = std::make_unique<WsClient>(port_, "/api");
    client->read_json();
    client->read_json();
    return client;
  }
  std::vector<fs::path> outbox_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir_ / "goods" / "outbox", ec))
      if (f.path().extension() == ".json") out.push_back(f.path());
    return out;
  }
  // Reads manager messages until `pred` holds for one; returns them all.
  static std::vector<json> read_until(WsClient& client, const std::function<bool(const json&)>& pred) {
    std::vector<json> seen;
    for (;;) {
      seen.push_back(client.read_json(20s));
      if (pred(seen.back())) return seen;
    }
  }

};

TEST_F(ManagerExchange, TwoHandheldsReportOneUploadEachThenStatusSixOnce) {
  start({{"server", {{"sync-format", {{"type", "api"}}}}}});
  HandheldSim first(port_, "hh-1"), second(port_, "hh-2");
  first.files["DataBase.db"] = db(2, 1);
  second.files["DataBase.db"] = db(3, 2);
  auto client = manager();
  json incoming = {{"goods", json::array()},
                   {"users", json::array()},
                   {"cells", json::array()},
                   {"orders", {{{"title", "API-1"}, {"type", "podbor"}, {"list", {{{"barcode", "4600000000099"}, {"quantity", 3}}}}}}}};
  client->send_json({{"action", "sync_handhelds"}, {"server_data", incoming}});
  bool ok1 = false, ok2 = false;
  std::thread t1([&] { ok1 = first.serve(); });
  std::thread t2([&] { ok2 = second.serve(); });
  std::vector<json> seen = read_until(*client, [](const json& m) { return m.value("message_id", 0) == 6; });
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1 && ok2);
  std::vector<json> uploads;
  for (const auto& m : seen)
    if (m.value("action", "") == "upload") uploads.push_back(m);
  ASSERT_EQ(2u, uploads.size());
  std::multiset<std::size_t> sizes = {uploads[0]["orders"].size(), uploads[1]["orders"].size()};
  EXPECT_EQ((std::multiset<std::size_t>{2, 3}), sizes);
  EXPECT_EQ(false, seen.back()["keep_conn"]);
  EXPECT_EQ("status", seen.back()["action"]);
  // The pushed data reached both devices; the outbox let go of what the
  // client received.
  for (HandheldSim* sim : {&first, &second}) {
    json rows = test::query_rows_of_bytes(dir_.path(), sim->files.at("DataBase.db"),
                                          "SELECT count(*) FROM DOCUMENTS WHERE title = 'API-1'");
    EXPECT_EQ(1, rows[0][0]);
    EXPECT_FALSE(sim->session().contains("server_data"));
  }
  EXPECT_TRUE(outbox_files().empty());
}

TEST_F(ManagerExchange, DocumentsOfAnExchangeNoClientWatchedSurviveACrashAndGoToTheNextSyncRequest) {
  start({{"server", {{"sync-format", {{"type", "api"}}}}}});
  {
    HandheldSim sim(port_, "hh-alone");
    sim.files["DataBase.db"] = db(2, 3);
    ASSERT_TRUE(sim.run_exchange()) << sim.last_error();
    EXPECT_EQ(2u, sim.session()["orders_out"].size());
  }
  ASSERT_EQ(1u, outbox_files().size());
  // The copy went back to the device without them; a crash now loses
  // nothing.
  server_->signal(SIGKILL);
  server_->wait_exit();
  server_->start();
  ASSERT_TRUE(server_->wait_for_output("Starting server.")) << server_->output();
  ASSERT_EQ(1u, outbox_files().size());
  auto client = manager();
  client->send_json({{"action", "sync_handhelds"}});
  json upload = client->read_json();
  EXPECT_EQ("upload", upload["action"]);
  EXPECT_EQ(2u, upload["orders"].size());
  json status = client->read_json();
  EXPECT_EQ(5, status["message_id"]);
  EXPECT_TRUE(outbox_files().empty());
}

// Text mode with two export templates fitting the barcode differently:
// the second sees the first's text, so fitting twice would show.
TEST_F(ManagerExchange, TextsTheExportFittedReachTheClientAndARetryFitsThemOnce) {
  start({{"server",
          {{"sync-format", {{"type", "txt"}, {"encoding", "utf-8"}, {"retry_interval", 1}}},
           {"templates",
            {{"out",
              {{"main", {{"template", "$barcode;$quantity"}, {"file_name", "{}.txt"}, {"options", {{"length-fix", {{"barcode", 16}}}}}}},
               {"val", {{"template", "$barcode"}, {"file_name", "{}.val"}, {"options", {{"length-fix", {{"barcode", 4}}}}}}}}}}}}}});
  const std::string device_db = db(2, 11);
  // Each device's exchange, started by a client; its upload and what the
  // export wrote, file by file.
  auto exchange = [&](const std::string& device, const std::function<void()>& before_retry) {
    HandheldSim sim(port_, device);
    sim.files["DataBase.db"] = device_db;
    auto client = manager();
    client->send_json({{"action", "sync_handhelds"}, {"accepted_handhelds", {device}}, {"server_data", json::object()}});
    bool ok = false;
    std::thread serving([&] { ok = sim.serve(); });
    std::vector<json> seen = read_until(*client, [](const json& m) { return m.value("message_id", 0) == 6; });
    serving.join();
    EXPECT_TRUE(ok) << sim.last_error();
    json upload;
    for (const json& m : seen)
      if (m.value("action", "") == "upload") upload = m["orders"];
    if (before_retry) before_retry();
    std::map<std::string, std::string> files;
    test::wait_until([&] { return outbox_files().empty(); });
    EXPECT_TRUE(outbox_files().empty());
    for (const auto& kind : fs::directory_iterator(dir_ / "goods")) {
      if (!fs::is_directory(kind.path() / "out")) continue;
      for (const auto& f : fs::directory_iterator(kind.path() / "out"))
        if (f.is_regular_file()) files[kind.path().filename().string() + "/out/" + f.path().filename().string()] = read_file(f.path());
      fs::remove_all(kind.path() / "out");
    }
    return std::make_pair(upload, files);
  };
  auto [upload, files] = exchange("hh-fit-1", nullptr);
  ASSERT_EQ(2u, upload.size());
  ASSERT_EQ(4u, files.size());
  for (const json& document : upload) {
    std::string type = document["type"];
    type[0] = static_cast<char>(std::toupper(type[0]));
    const std::string title = type + "/out/" + document["title"].get<std::string>();
    std::string main_text, val_text;
    for (const json& line : document["list"]) {
      const std::string barcode = line["barcode"];
      // Fitted to 16 by "main", then cut to 4 by "val".
      EXPECT_EQ(4u, barcode.size()) << barcode;
      val_text += (val_text.empty() ? "" : "\n\r") + barcode;
    }
    EXPECT_EQ(val_text, files.at(title + ".val"));
    EXPECT_EQ(16u, files.at(title + ".txt").find(';')) << files.at(title + ".txt");
  }

  // The same documents from another device, while their files cannot be
  // written (a folder stands where each file goes): they wait in the
  // outbox, and the retry writes the bytes a first write writes.
  for (const auto& [name, text] : files) fs::create_directories(dir_ / "goods" / name);
  auto [kept_upload, retried] = exchange("hh-fit-2", [&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1u, outbox_files().size());
    for (const auto& [name, text] : files) fs::remove(dir_ / "goods" / name);
  });
  EXPECT_EQ(upload, kept_upload);
  EXPECT_EQ(files, retried);
}

TEST_F(ManagerExchange, OrdersKeptFromAnEarlierRunReachTheOrdersFileAtStart) {
  fs::create_directories(dir_ / "goods" / "outbox");
  json orders = {{{"title", "KEPT-1"}, {"type", "podbor"}, {"list", {{{"barcode", "111"}, {"quantity", 2}}}}}};
  write_file(dir_ / "goods" / "outbox" / "2026-01-01T00-00-00-s-000001.json",
             compact_text({{"mode", "json"}, {"orders", orders}}));
  start();
  fs::path orders_file = dir_ / "goods" / "orders_out.json";
  test::wait_until([&] { return fs::exists(orders_file); });
  json written = load_json_binary(orders_file, "windows-1251");
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ("KEPT-1", written[0]["title"]);
  test::wait_until([&] { return outbox_files().empty(); });
  EXPECT_TRUE(outbox_files().empty());
}

TEST_F(ManagerExchange, OrdersStayInTheOutboxWhileTheOrdersFileCannotBeWritten) {
  // A folder where the orders file should be: every write fails.
  fs::create_directories(dir_ / "goods" / "orders_out.json");
  start();
  HandheldSim sim(port_, "hh-blocked-file");
  sim.files["DataBase.db"] = db(2, 4);
  ASSERT_TRUE(sim.run_exchange()) << sim.last_error();
  std::this_thread::sleep_for(300ms);
  std::vector<fs::path> kept = outbox_files();
  ASSERT_EQ(1u, kept.size());
  json entry = parse_json(read_file(kept[0]));
  EXPECT_EQ("json", entry["mode"]);
  EXPECT_EQ(sim.session()["orders_out"], entry["orders"]);
}

TEST_F(ManagerExchange, SyncDuringAnExchangeRestartsItAndListingSeesIdentifiedHandhelds) {
  start({{"equipment", {{"handhelds", {{"hh-seen", {{"ip", "127.0.0.1"}, {"port", 4000}, {"deviceId", "hh-seen"}}},
                                       {"hh-away", {{"ip", "10.0.0.9"}}}}}}}});
  HandheldSim sim(port_, "hh-seen");
  sim.files["DataBase.db"] = db(1, 5);
  auto client = manager();
  bool restarted = false;
  json restart;
  sim.intercept = [&](const json& command) -> std::optional<json> {
    if (command["command"] != "openFile" || restarted) return std::nullopt;
    restarted = true;
    // The sync request arrives before the device answers openFile: the
    // server starts over and the device answers the new beginExchange.
    client->send_json({{"action", "sync_handhelds"}});
    do restart = sim.client().read_json();
    while (restart.value("command", "") != "beginExchange");
    return json{{"success", true}, {"deviceId", "hh-seen"}, {"settings", json::object()}, {"config", json::object()}};
  };
  sim.send_start_request();
  ASSERT_TRUE(sim.serve()) << sim.last_error();
  EXPECT_EQ("beginExchange", restart["session"]["current"]["step"]);
  EXPECT_EQ(true, restart["noRequest"]);
  EXPECT_TRUE(restart["session"]["server_ws_id"].is_string());
  std::vector<std::string> names = sim.command_names();
  EXPECT_EQ((std::vector<std::string>{"beginExchange", "copyFile", "openFile", "copyFile", "openFile", "readFile"}),
            std::vector<std::string>(names.begin(), names.begin() + 6));
  // The exchange the client started reports to it.
  json upload = read_until(*client, [](const json& m) { return m.value("action", "") == "upload"; }).back();
  EXPECT_TRUE(upload["orders"].is_array());
  client->send_json({{"action", "get_handhelds"}});
  json listing = read_until(*client, [](const json& m) { return m.value("action", "") == "upload" && m.contains("handhelds"); }).back();
  std::map<std::string, bool> seen;
  for (const auto& item : listing["handhelds"]) seen[item["device_id"]] = item["recently_seen"];
  EXPECT_TRUE(seen["hh-seen"]);
  EXPECT_FALSE(seen["hh-away"]);
}

}  // namespace
}  // namespace hs
