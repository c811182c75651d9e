// Whole exchanges between a simulated handheld and the real server.
#include "exchange/data_exchange.h"

#include "core/base64.h"
#include "core/log.h"
#include "files/json_files.h"
#include "sync/leftovers.h"
#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/http_get.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::HandheldSim;
using test::read_file;
using test::ServerProcess;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

const std::vector<std::string> PLAIN_EXCHANGE = {"beginExchange", "copyFile",   "openFile",   "readFile",
                                                 "closeFile",     "removeFile", "createFile", "writeFile",
                                                 "closeFile",     "copyFile",   "removeFile", "stopExchange"};

class Exchange : public test::LiveServer {
 protected:
  void start(const json& extra_settings = json::object()) {
    json settings = {{"server", {{"logging", {{"level", "DEBUG"}}}}}};
    settings.merge_patch(extra_settings);
    start_server(settings);
  }
  std::unique_ptr<HandheldSim> handheld(const std::string& id, std::optional<std::string> db = std::nullopt) {
    auto sim = std::make_unique<HandheldSim>(port_, id);
    sim->files["DataBase.db"] = db ? *db : small_db();
    return sim;
  }
  std::string small_db() {
    if (small_db_.empty()) small_db_ = test::handheld_db_bytes(dir_.path(), "--goods 20 --closed-docs 2 --open-docs 1 --lines 3 --seed 7");
    return small_db_;
  }
  json settings_on_disk() { return parse_json(read_file(dir_ / "settings.json")); }
  // The database files (pulled copies among them) in the server's folder.
  std::set<std::string> db_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().extension() == ".db") names.insert(entry.path().string());
    return names;
  }
  // The console line after "Prepairing goods", once the line after it says
  // "building DB...": the goods line stands whole between the two.
  std::string goods_line_shown() {
    EXPECT_TRUE(server_->wait_for_output("building DB...")) << server_->output();
    const std::string out = server_->output();
    const std::string before = "Prepairing goods\n";
    const std::size_t at = out.find(before);
    if (at == std::string::npos) return {};
    const std::size_t start = at + before.size(), end = out.find('\n', start);
    const std::size_t next = out.find('\n', end + 1);
    EXPECT_NE(std::string::npos, out.substr(end, next - end).find("building DB...")) << out;
    return out.substr(start, end - start);
  }
  // Commands up to (not including) the first of `name`.
  static std::vector<std::string> before(const std::vector<std::string>& names, const std::string& name) {
    return {names.begin(), std::find(names.begin(), names.end(), name)};
  }

  std::string small_db_;
};

TEST_F(Exchange, JsonModeTakesClosedDocumentsOutAndMergesIncomingData) {
  fs::create_directories(dir_ / "goods");
  test::make_handheld_db("--exchange-dir '" + (dir_ / "goods").string() +
                         "' --in-goods 10 --in-orders 2 --in-lines 3 --in-users 2 --in-cells 2 --goods 20 --seed 7");
  start();
  std::string db = test::handheld_db_bytes(dir_.path(), "--goods 20 --closed-docs 3 --open-docs 2 --lines 4 --seed 7");
  auto sim = handheld("dev-json", db);
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  EXPECT_EQ(PLAIN_EXCHANGE, sim->command_names());

  // What went back to the device: closed documents gone, open ones kept,
  // the two incoming ones added; the exchange copy cleaned up.
  const std::string& pushed = sim->files.at("DataBase.db");
  EXPECT_EQ(0u, sim->files.count("db.db"));
  json closed = test::query_rows_of_bytes(dir_.path(), pushed, "SELECT count(*) FROM DOCUMENTS WHERE closed = 1");
  EXPECT_EQ(0, closed[0][0]);
  json all = test::query_rows_of_bytes(dir_.path(), pushed, "SELECT count(*) FROM DOCUMENTS");
  EXPECT_EQ(4, all[0][0]);
  json incoming = parse_json(read_file(dir_ / "goods" / "orders_in.json"));
  for (const auto& document : incoming) {
    json found = test::query_rows_of_bytes(dir_.path(), pushed,
                                           "SELECT count(*) FROM DOCUMENTS WHERE title = '" +
                                               document["title"].get<std::string>() + "'");
    EXPECT_EQ(1, found[0][0]) << document["title"];
  }

  // The orders out: in the session record of the last command, and in the
  // orders file once the writer thread has written it.
  const json& orders_out = sim->session()["orders_out"];
  ASSERT_EQ(3u, orders_out.size());
  fs::path orders_file = dir_ / "goods" / "orders_out.json";
  test::wait_until([&] { return fs::exists(orders_file); });
  json written = load_json_binary(orders_file, "windows-1251");
  ASSERT_EQ(3u, written.size()) << read_file(orders_file);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(orders_out[i]["title"], written[i]["title"]);
  EXPECT_FALSE(fs::exists(dir_ / "goods" / (sim->session()["id"].get<std::string>() + ".db")));
  EXPECT_TRUE(server_->wait_for_output("External server websocket is absent"));

  std::string goods = "GOODS --> [device] [";
  for (const auto& record : load_json_binary(dir_ / "goods" / "goods.json"))
    goods += (goods.back() == '[' ? "" : ", ") + printable(compact_text(record));
  EXPECT_EQ(goods + "]", goods_line_shown());
}

// A device id is the device's own text: with control characters in it, it
// must neither fake a log line nor reach the terminal raw, and one that
// long is cut in every line that shows it.
TEST_F(Exchange, ControlCharactersInADeviceIdShowEscapedAndLongIdsCut) {
  start();
  const std::string forged = "dev\x1b[2J\r\n 01.01.2020 00:00:00 All done, quit.\x07" + std::string(1, '\0');
  auto sim = handheld("dev-ctl");
  sim->reported_id = forged + std::string(100000, 'z');
  ASSERT_TRUE(sim->run_exchange()) << sim->last_error();
  ASSERT_TRUE(server_->wait_for_output("External server websocket is absent"));
  server_->signal(SIGTERM);
  server_->wait_exit();
  const std::string log_text = read_file(dir_ / "log" / "log.log");
  const std::string console = server_->output();
  const std::string shown = "Добавлена конфигурация ID dev\\x1b[2J\\r\\n 01.01.2020 00:00:00 All done, quit.\\x07\\x00zzz";
  for (const std::string* text : {&log_text, &console}) {
    EXPECT_NE(std::string::npos, text->find(shown));
    for (char raw : {'\x1b', '\r', '\x07', '\0'}) EXPECT_EQ(std::string::npos, text->find(raw)) << int(raw);
  }
  // No line of the file is the forged one; each is at most 64 KiB and the
  // marker.
  std::size_t cut = 0;
  for (std::size_t at = 0; at < log_text.size();) {
    std::size_t end = log_text.find('\n', at);
    std::string_view line(log_text.data() + at, (end == std::string::npos ? log_text.size() : end) - at);
    EXPECT_FALSE(line.starts_with(" 01.01.2020 00:00:00")) << line.substr(0, 200);
    EXPECT_LE(line.size(), 21 + 65536 + std::string_view("... [1000000 bytes left out]").size());
    if (line.ends_with(" bytes left out]")) ++cut;
    at = end == std::string::npos ? log_text.size() : end + 1;
  }
  EXPECT_GT(cut, 0u) << "the 100 KB id is cut where it is logged whole";
}

// SQLite opens an empty file as an empty database, and the synchronisation
// then failed with "no such table: BARCODES".
TEST_F(Exchange, PulledFileThatIsNoDatabaseNamesTheDevice) {
  start();
  const struct {
    const char* id;
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"dev-empty", "", "is empty (0 bytes)"},
      {"dev-text", "PK\x03\x04 a zip file, say, copied over the database", "is not an SQLite database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto sim = handheld(c.id, c.bytes);
    EXPECT_FALSE(sim->run_exchange(3s));
    EXPECT_TRUE(server_->wait_for_output(std::string("The database pulled from device ") + c.id + " (127.0.0.1) " + c.problem))
        << server_->output();
    EXPECT_EQ(c.bytes, sim->files.at("DataBase.db")) << "the device keeps its own";
  }
  EXPECT_EQ(std::string::npos, server_->output().find("no such table"));
}

// Documents in the orders file, with the number of times each title is there.
std::map<std::string, int> titles_in(const fs::path& orders_file) {
  std::map<std::string, int> titles;
  std::error_code ec;
  if (!fs::is_regular_file(orders_file, ec)) return titles;
  json written = load_json_binary(orders_file, "windows-1251");
  if (written.is_array())
    for (const auto& document : written) ++titles[document.value("title", "")];
  return titles;
}

std::size_t outbox_entries(const fs::path& goods) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(goods / "outbox", ec)) n += item.path().extension() == ".json";
  return n;
}

// An orders file that cannot be read refuses every append; once it is
// mended the waiting documents are written while the server runs.
TEST_F(Exchange, DocumentsTheOrdersFileRefusedAreWrittenWhileRunning) {
  fs::create_directories(dir_ / "goods" / "orders_out.json");  // a folder where the file should be
  start({{"server", {{"sync-format", {{"retry_interval", 1}}}}}});
  auto sim = handheld("dev-refused");
  ASSERT_TRUE(sim->run_exchange()) << sim->last_error();
  ASSERT_TRUE(server_->wait_for_output("closed documents wait in the outbox (")) << server_->output();
  EXPECT_TRUE(server_->wait_for_output("tried again every 1 s and at once after the next successful write"));
  EXPECT_EQ(1u, outbox_entries(dir_ / "goods"));
  fs::remove(dir_ / "goods" / "orders_out.json");

  const json& orders_out = sim->session()["orders_out"];
  ASSERT_EQ(2u, orders_out.size());
  test::wait_until([&] { return titles_in(dir_ / "goods" / "orders_out.json").size() >= 2; });
  auto titles = titles_in(dir_ / "goods" / "orders_out.json");
  for (const auto& document : orders_out) EXPECT_EQ(1, titles[document["title"].get<std::string>()]);
  // The outbox lets its entry go once the file holds the documents: a
  // moment after they can be read there.
  test::wait_until([&] { return outbox_entries(dir_ / "goods") == 0; });
  EXPECT_EQ(0u, outbox_entries(dir_ / "goods"));
}

std::vector<json> history_lines(const fs::path& goods) {
  std::vector<json> out;
  std::istringstream in(read_file(goods / "history" / "exchanges.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
  return out;
}

// One document from the device through a write that failed to the orders
// file, as the history tells it: the exchange that took it out and left it
// in the outbox, then its delivery once the file could be written.
TEST_F(Exchange, TheTrailOfADocumentGoesThroughTheOutboxToTheOrdersFile) {
  const fs::path goods = dir_ / "goods";
  const fs::path orders_file = goods / "orders_out.json";
  fs::create_directories(orders_file);  // a folder where the file should be: every append is refused
  write_file(goods / "orders_in.json",
             R"([{"title": "IN-1", "type": "prihod", "list": [{"barcode": "4600000000011", "quantity": 1}]}])");
  start({{"server", {{"sync-format", {{"retry_interval", 1}}}}}});
  auto sim = handheld("dev-trail");
  ASSERT_TRUE(sim->run_exchange()) << sim->last_error();
  const json sent = sim->session()["orders_out"];
  ASSERT_EQ(2u, sent.size());
  const std::string title = sent[0]["title"];

  std::vector<json> lines;
  test::wait_until([&] { return fs::exists(goods / "history" / "exchanges.jsonl") && !(lines = history_lines(goods)).empty(); });
  ASSERT_EQ(1u, lines.size());
  const json exchange = lines[0];
  EXPECT_EQ("done", exchange["result"]);
  ASSERT_EQ(2u, exchange["out"].size());
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(json({{"title", sent[i]["title"]}, {"type", sent[i]["type"]}, {"lines", sent[i]["list"].size()},
                    {"went", "outbox"}}),
              exchange["out"][i]);
  EXPECT_EQ(json::parse(R"([{"title": "IN-1", "type": "prihod"}])"), exchange["in"]);
  EXPECT_EQ(0, exchange["in_more"]);

  fs::remove(orders_file);
  ASSERT_TRUE(test::wait_until([&] { return history_lines(goods).size() >= 2; })) << server_->output();
  lines = history_lines(goods);
  ASSERT_EQ(2u, lines.size());
  const json delivery = lines[1];
  EXPECT_EQ("delivery", delivery["kind"]);
  EXPECT_EQ("dev-trail", delivery["deviceId"]);
  EXPECT_EQ(exchange["session"], delivery["session"]);
  EXPECT_EQ(2, delivery["documents_out"]);
  ASSERT_EQ(2u, delivery["out"].size());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i]["title"], delivery["out"][i]["title"]);
    EXPECT_EQ("orders file", delivery["out"][i]["went"]);
    EXPECT_EQ(fs::path(delivery["out"][i]["file"].get<std::string>()).filename(), "orders_out.json");
  }
  EXPECT_EQ(1, titles_in(orders_file)[title]);

  // The page's question: what moved this document, newest first.
  test::HttpAnswer answer = test::http_get(port_, "/history.json?document=" + title);
  ASSERT_EQ(200, answer.status) << answer.body;
  EXPECT_EQ(json::array({delivery, exchange}), answer.body_json());
  EXPECT_EQ(json::array({exchange}), test::http_get(port_, "/history.json?document=IN-1").body_json());
  // A later exchange that moves neither is not among them.
  auto other = handheld("dev-other", test::handheld_db_bytes(dir_.path(), "--goods 20 --closed-docs 1 --open-docs 1 --lines 2 --seed 9"));
  ASSERT_TRUE(other->run_exchange()) << other->last_error();
  ASSERT_TRUE(test::wait_until([&] { return history_lines(goods).size() >= 3; }));
  EXPECT_EQ("dev-other", history_lines(goods)[2]["deviceId"]);
  EXPECT_EQ(2u, test::http_get(port_, "/history.json?document=" + title).body_json().size());
}

bool session_copy_in(const fs::path& goods) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(goods, ec))
    if (is_session_copy_name(item.path().filename().string())) return true;
  return false;
}

// The pulled copy is removed off the loop once the upload is over: a copy
// gone by then still ends the connection, and the device is never told to
// close the uploaded file.
TEST_F(Exchange, ACopyGoneBeforeItsRemovalEndsTheConnection) {
  start();
  const fs::path goods = dir_ / "goods";
  auto sim = handheld("dev-gone");
  fs::path copy;
  sim->intercept = [&](const json& command) -> std::optional<json> {
    if (command["command"] != "writeFile") return std::nullopt;
    for (const auto& item : fs::directory_iterator(goods))
      if (is_session_copy_name(item.path().filename().string())) copy = item.path();
    fs::remove(copy);
    return std::nullopt;
  };
  EXPECT_FALSE(sim->run_exchange(3s));
  ASSERT_FALSE(copy.empty());
  EXPECT_TRUE(server_->wait_for_output("/" + copy.filename().string() + " is missing")) << server_->output();
  EXPECT_TRUE(server_->wait_for_output("Websocket routine error Local db copy ")) << server_->output();
  EXPECT_EQ("writeFile", sim->command_names().back());
}

// However an exchange ends short of done, the copy it pulled goes: the
// device keeps its own database and the documents taken are delivered.
TEST_F(Exchange, AFailedExchangeRemovesItsPulledCopy) {
  start();
  const fs::path goods = dir_ / "goods";
  const struct {
    const char* name;
    bool drop;  // the handheld goes; otherwise its reply is an error
  } cases[] = {{"dev-error", false}, {"dev-drop", true}};
  std::size_t exchanges = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = handheld(c.name);
    if (!c.drop)
      sim->intercept = [](const json& command) -> std::optional<json> {
        if (command["command"] == "createFile") return json{{"success", false}, {"error", "no room"}};
        return std::nullopt;
      };
    sim->send_start_request();
    // The copy is pulled and synchronised before the server asks createFile.
    while (sim->handle_one() != "createFile") {
    }
    if (c.drop) sim->client().drop();
    ++exchanges;
    auto exchange_lines = [&] {
      std::vector<json> out;
      if (fs::exists(goods / "history" / "exchanges.jsonl"))
        for (json& line : history_lines(goods))
          if (!line.contains("kind")) out.push_back(std::move(line));
      return out;
    };
    ASSERT_TRUE(test::wait_until([&] { return exchange_lines().size() == exchanges; })) << server_->output();
    json line = exchange_lines().back();
    EXPECT_EQ("failed", line["result"]);
    EXPECT_EQ(c.name, line["deviceId"]);
    EXPECT_EQ(2, line["documents_out"]);
    EXPECT_TRUE(server_->wait_for_output(".db of an exchange that did not finish removed")) << server_->output();
    EXPECT_FALSE(session_copy_in(goods));
    EXPECT_TRUE(small_db() == sim->files.at("DataBase.db"));
  }
  EXPECT_EQ(2u, titles_in(goods / "orders_out.json").size());
}

// Documents the writer gave up on (every write failed) go with the next
// write that succeeds, long before the retry interval, and only once.
TEST_F(Exchange, GivenUpDocumentsFollowTheNextSuccessfulWrite) {
  start({{"server", {{"sync-format", {{"retry_interval", 3600}}}}}});
  // The writer's temporary file cannot be made: each write of the orders
  // file fails, while the file itself reads.
  fs::create_directories(dir_ / "goods" / "orders_out.json.tmp");
  auto first = handheld("dev-first");
  ASSERT_TRUE(first->run_exchange()) << first->last_error();
  ASSERT_TRUE(server_->wait_for_output("given up after")) << server_->output();
  ASSERT_TRUE(server_->wait_for_output("closed documents wait in the outbox (")) << server_->output();
  fs::remove(dir_ / "goods" / "orders_out.json.tmp");

  auto second = handheld("dev-second", test::handheld_db_bytes(dir_.path(), "--goods 20 --closed-docs 3 --open-docs 1 --lines 3 --seed 8"));
  ASSERT_TRUE(second->run_exchange()) << second->last_error();
  std::size_t expected = first->session()["orders_out"].size() + second->session()["orders_out"].size();
  ASSERT_EQ(5u, expected);
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& [title, times] : titles_in(dir_ / "goods" / "orders_out.json")) n += times;
    return n;
  };
  test::wait_until([&] { return count() >= expected; });
  std::this_thread::sleep_for(300ms);  // nothing more arrives
  EXPECT_EQ(expected, count()) << read_file(dir_ / "goods" / "orders_out.json");
  auto titles = titles_in(dir_ / "goods" / "orders_out.json");
  for (const auto* sim : {first.get(), second.get()})
    for (const auto& document : sim->session()["orders_out"]) EXPECT_LE(1, titles[document["title"].get<std::string>()]);
  EXPECT_EQ(0u, outbox_entries(dir_ / "goods"));
}

TEST_F(Exchange, ConfigurationPushWalkThrough) {
  json server_settings = {{"common", {{"precision", 0}}}, {"name", "Склад"}};
  json server_config = {{"DocumentsList", {{"podbor", {{"parameters", {{"podbor", {{"a", 1}}}}}}}}}};
  start({{"equipment",
          {{"handhelds",
            {{"dev-cfg", {{"ip", "10.9.9.9"}, {"port", 4000}, {"deviceId", "dev-cfg"},
                          {"settings", server_settings}, {"config", server_config}}}}}}}});
  fs::create_directories(dir_ / "goods" / "media" / "templates");
  write_file(dir_ / "goods" / "media" / "templates" / "A.prn", "template A");
  write_file(dir_ / "goods" / "media" / "templates" / "B.prn", "");
  write_file(dir_ / "goods" / "media" / "templates" / ".hidden", "no");
  fs::create_directories(dir_ / "goods" / "media" / "templates" / "sub");

  auto sim = handheld("dev-cfg");
  sim->settings = {{"common", {{"precision", 0}}}, {"name", "other"}};
  sim->config = {{"x", 1}};
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  std::vector<std::string> names = sim->command_names();
  std::vector<std::string> config_part(names.begin(), names.begin() + 13);
  EXPECT_EQ((std::vector<std::string>{"beginExchange", "createFile", "writeFile", "closeFile", "createFile",
                                      "writeFile", "closeFile", "createFile", "writeFile", "closeFile", "createFile",
                                      "writeFile", "closeFile"}),
            config_part);
  EXPECT_EQ("copyFile", names[13]);
  // The files as the device now holds them.
  EXPECT_EQ(message_text(server_settings), sim->files.at("settings.json"));
  EXPECT_EQ(message_text(server_config), sim->files.at("Config/config.json"));
  std::set<std::string> templates;
  for (const auto& c : sim->commands)
    if (c["command"] == "createFile" && c["name"].get<std::string>().rfind("media/templates/", 0) == 0)
      templates.insert(c["name"].get<std::string>());
  EXPECT_EQ((std::set<std::string>{"media/templates/A.prn", "media/templates/B.prn"}), templates);
  EXPECT_EQ("template A", sim->files.at("media/templates/A.prn"));
  EXPECT_EQ("", sim->files.at("media/templates/B.prn"));
  // createFile announces the byte length of the ASCII text; the sub-step
  // names begin "Create" with a Cyrillic ES.
  EXPECT_EQ(static_cast<long long>(message_text(server_settings).size()), sim->commands[1]["length"]);
  EXPECT_EQ("settings\u0421reateFile", sim->commands[1]["session"]["current"]["settings_step"]);
  EXPECT_EQ("config\u0421reateFile", sim->commands[4]["session"]["current"]["config_step"]);
  EXPECT_EQ("10.9.9.9", settings_on_disk()["equipment"]["handhelds"]["dev-cfg"]["ip"]);  // refreshed in memory only
}

TEST_F(Exchange, BlockedDeviceGetsOneStopWithoutName) {
  start({{"equipment", {{"handhelds", {{"dev-b", {{"ip", "10.1.1.1"}, {"port", 4000}, {"deviceId", "dev-b"},
                                                   {"blocked", true}}}}}}}});
  auto sim = handheld("dev-b");
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  EXPECT_EQ((std::vector<std::string>{"beginExchange", "stopExchange"}), sim->command_names());
  EXPECT_FALSE(sim->commands[1].contains("name"));
  EXPECT_EQ(true, sim->commands[1]["session"]["current"]["blocked"]);
  EXPECT_TRUE(server_->wait_for_output("Handheld dev-b is blocked! Stop exchange."));
  EXPECT_EQ("10.1.1.1", settings_on_disk()["equipment"]["handhelds"]["dev-b"]["ip"]);
  // The reply to stopExchange ends it: a new start request begins anew.
  sim->send_start_request();
  EXPECT_EQ("beginExchange", sim->handle_one());
}

TEST_F(Exchange, UnregisteredDeviceTakesOverAnIdlessEntrysPort) {
  start({{"equipment", {{"handhelds", {{"unbound-0123456789ab", {{"ip", "127.0.0.1"}, {"port", 4555}}},
                                       {"other", {{"ip", "10.0.0.2"}, {"port", 4000}}}}}}}});
  auto sim = handheld("dev-new");
  sim->settings = {{"common", {{"precision", 1}}}};
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  json table = settings_on_disk()["equipment"]["handhelds"];
  EXPECT_FALSE(table.contains("unbound-0123456789ab"));
  EXPECT_TRUE(table.contains("other"));
  ASSERT_TRUE(table.contains("dev-new"));
  EXPECT_EQ(4555, table["dev-new"]["port"]);
  EXPECT_EQ("127.0.0.1", table["dev-new"]["ip"]);
  EXPECT_EQ(sim->settings, table["dev-new"]["settings"]);
  std::string out = server_->output();
  std::size_t a = out.find("Найдено устройство с IP 127.0.0.1:4555 без ID");
  std::size_t b = out.find("запоминаем порт, а запись удаляем");
  std::size_t c = out.find("Добавлена конфигурация ID dev-new");
  ASSERT_NE(std::string::npos, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ("dev-new", sim->session()["handheld"]["deviceId"]);
}

TEST_F(Exchange, DeviceWithoutIdGetsAnUndefinedEntry) {
  start();
  auto sim = handheld("anon");
  sim->report_device_id = false;
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  json table = settings_on_disk()["equipment"]["handhelds"];
  ASSERT_EQ(1u, table.size());
  std::string key = table.begin().key();
  EXPECT_EQ(0u, key.rfind("undefined-", 0));
  EXPECT_EQ(22u, key.size());
  EXPECT_EQ(key, sim->session()["handheld"]["deviceId"]);
}

TEST_F(Exchange, UploadPartsFollowTheBase64Text) {
  // A refused precision leaves the copy as pulled, so any bytes go back.
  const struct {
    std::size_t bytes;
    std::vector<std::pair<long long, std::size_t>> parts;  // offset, characters
    std::vector<json> currents;  // the session's "current" step and sent length in each part
  } cases[] = {
      {0, {{0, 0}}, {{"writeFile", nullptr}}},
      {1048576, {{0, 1398104}}, {{"writeFile", nullptr}}},
      {1048577, {{0, 1048576}, {1048576, 349528}}, {{"createFile", 1048576}, {"writeFile", 1048576}}},
      // Encoded from more than one piece of the copy, the last ending in "=".
      {3145730,
       {{0, 1048576}, {1048576, 1048576}, {2097152, 1048576}, {3145728, 1048580}},
       {{"createFile", 1048576}, {"createFile", 2097152}, {"createFile", 3145728}, {"writeFile", 3145728}}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes(c.bytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    auto sim = handheld("dev-up-" + std::to_string(c.bytes), bytes);
    sim->settings = {{"common", {{"precision", 8}}}};
    ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
    std::vector<std::pair<long long, std::size_t>> parts;
    std::vector<json> currents;
    for (const auto& command : sim->commands)
      if (command["command"] == "writeFile") {
        parts.emplace_back(command["offset"].get<long long>(), command["data"].get<std::string>().size());
        const json& current = command["session"]["current"];
        currents.push_back({current["step"], current.value("sended_length", json())});
      }
    EXPECT_EQ(c.parts, parts);
    EXPECT_EQ(c.currents, currents);
    EXPECT_TRUE(bytes == sim->files.at("DataBase.db")) << "pushed back " << sim->files.at("DataBase.db").size() << " bytes";
  }
}

// A large copy is decoded straight into the file when the device sends
// plain base64, and through the lenient decoder otherwise; either way the
// bytes stored (and pushed back, the precision being refused) are the
// device's. Text that does not decode leaves no copy behind.
TEST_F(Exchange, PulledCopyIsStoredAsSentInEveryBase64Form) {
  std::string bytes(1536 * 1024 + 1, '\0');  // a last group of one byte: "xx=="
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 977);
  const std::string plain = base64_encode(bytes);
  std::string wrapped;
  for (std::size_t at = 0; at < plain.size(); at += 76) wrapped += plain.substr(at, 76) + "\r\n";
  std::string broken = plain;
  broken[broken.size() / 2] = '!';  // skipped by the lenient decoder, leaving an incomplete group
  const struct {
    const char* name;
    std::string text;
    bool stored;
  } cases[] = {
      {"plain", plain, true},
      {"unpadded", plain.substr(0, plain.find('=')), true},
      {"in lines", wrapped, true},
      {"broken", broken, false},
  };
  start();
  const std::set<std::string> before = db_files();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = handheld("dev-b64-" + std::to_string(n++), bytes);
    sim->settings = {{"common", {{"precision", 8}}}};
    const std::string text = c.text;
    sim->intercept = [text](const json& command) -> std::optional<json> {
      if (command["command"] == "readFile") return json{{"success", true}, {"data", text}};
      return std::nullopt;
    };
    if (c.stored) {
      ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error();
      EXPECT_TRUE(bytes == sim->files.at("DataBase.db")) << "pushed back " << sim->files.at("DataBase.db").size();
    } else {
      EXPECT_FALSE(sim->run_exchange(1500ms));
      EXPECT_EQ("readFile", sim->command_names().back());
      EXPECT_EQ(before, db_files());
    }
  }
}

// The readFile reply in many small frames, and in frames larger than one
// read of the server's, is put together as sent.
TEST_F(Exchange, PulledCopyInFramesIsStoredAsSent) {
  std::string bytes(4 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 977);
  start();
  int n = 0;
  for (std::size_t frame : {std::size_t(4096), std::size_t(3) << 20}) {
    SCOPED_TRACE(frame);
    auto sim = handheld("dev-frames-" + std::to_string(n++), bytes);
    sim->settings = {{"common", {{"precision", 8}}}};
    HandheldSim* device = sim.get();
    sim->intercept = [device, frame](const json& command) -> std::optional<json> {
      if (command["command"] == "readFile") device->client().fragment_messages(frame);
      return std::nullopt;
    };
    ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error();
    EXPECT_TRUE(bytes == sim->files.at("DataBase.db")) << "pushed back " << sim->files.at("DataBase.db").size();
  }
}

TEST_F(Exchange, RefusedPrecisionOrRepresentationLeavesTheCopyUntouched) {
  const struct {
    json precision;
    json representation;
    std::string line;
  } cases[] = {
      {8, "item", "Wrong precision in handheld ID dev-p0 settings:  8"},
      {"2", "item", "Wrong precision in handheld ID dev-p1 settings:  2"},
      {2.5, "item", "Wrong precision in handheld ID dev-p2 settings:  2.5"},
      {0, "Package", "Wrong package representation: Package. Please, check settings."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait_exit();
    }
    start({{"server", {{"sync-format", {{"packages", {{"representation", c.representation}}}}}}}});
    std::string id = "dev-p" + std::to_string(n++);
    auto sim = handheld(id);
    sim->settings = {{"common", {{"precision", c.precision}}}};
    ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
    EXPECT_TRUE(server_->wait_for_output(c.line, 3s)) << server_->output();
    EXPECT_TRUE(small_db() == sim->files.at("DataBase.db"));
    EXPECT_TRUE(sim->session()["orders_out"].is_null());
  }
}

TEST_F(Exchange, OrdersInFileOfTheWrongShapeEndsTheConnectionAndTheDeviceKeepsItsDocuments) {
  fs::create_directories(dir_ / "goods");
  const fs::path orders_in = dir_ / "goods" / "orders_in.json";
  const std::string incoming = R"([{"title": "IN-1", "list": [{"barcode": "4600000000011", "quantity": 1}]}])";
  write_file(orders_in, R"({"orders": )" + incoming + "}");
  start();
  auto sim = handheld("dev-shape");
  EXPECT_FALSE(sim->run_exchange(3s));
  EXPECT_TRUE(server_->wait_for_output("Websocket routine error The orders-in file " + orders_in.string() +
                                       " holds a record with the members \"orders\" instead of a list of documents"))
      << server_->output();
  EXPECT_TRUE(small_db() == sim->files.at("DataBase.db"));
  const std::vector<std::string> names = sim->command_names();
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "createFile"));
  EXPECT_FALSE(fs::exists(dir_ / "goods" / "orders_out.json"));
  EXPECT_TRUE(!fs::exists(dir_ / "goods" / "outbox") || fs::is_empty(dir_ / "goods" / "outbox"));

  // Once the file is mended, the next exchange takes the closed documents
  // out and brings the incoming one in.
  write_file(orders_in, incoming);
  auto again = handheld("dev-shape", sim->files.at("DataBase.db"));
  ASSERT_TRUE(again->run_exchange()) << again->last_error();
  EXPECT_EQ(2u, again->session()["orders_out"].size());
  EXPECT_EQ(json::parse("[[1]]"), test::query_rows_of_bytes(dir_.path(), again->files.at("DataBase.db"),
                                                          "SELECT count(*) FROM DOCUMENTS WHERE title = 'IN-1'"));
}

TEST_F(Exchange, FailureReplyEndsTheExchangeWithoutACommand) {
  start();
  auto sim = handheld("dev-f");
  sim->intercept = [](const json& command) -> std::optional<json> {
    if (command["command"] == "openFile") return json{{"success", false}, {"error", "disk"}};
    return std::nullopt;
  };
  EXPECT_FALSE(sim->run_exchange(1500ms));
  EXPECT_EQ((std::vector<std::string>{"beginExchange", "copyFile", "openFile"}), sim->command_names());
  EXPECT_TRUE(server_->wait_for_output("Ошибка"));
  // The connection lives on and a new exchange starts from the beginning.
  sim->intercept = nullptr;
  sim->commands.clear();
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  EXPECT_EQ(PLAIN_EXCHANGE, sim->command_names());
}

// A device that announces a length that is no byte count, or one it does
// not send, ends that exchange with one line naming it and the value: no
// readFile goes out on a bad length, no copy is merged or left behind, the
// device keeps its database and its next exchange runs whole.
TEST_F(Exchange, BadOpenFileLengthEndsTheExchangeAndTheDeviceKeepsItsDatabase) {
  start();
  const std::string db = small_db();
  const std::string size = std::to_string(db.size());
  const struct {
    json length;  // null: the reply has none
    const char* says;
    const char* last_command;
  } cases[] = {
      {-1, "gives the length -1, not a whole number of bytes", "openFile"},
      {1.5, "gives the length 1.5, not a whole number of bytes", "openFile"},
      {"10", "gives the length \"10\", not a whole number of bytes", "openFile"},
      {true, "gives the length true, not a whole number of bytes", "openFile"},
      {json(9223372036854775808ull), "gives the length 9223372036854775808, not a whole number of bytes", "openFile"},
      {nullptr, "gives no length, not a whole number of bytes", "openFile"},
      {db.size() + 1000, "", "readFile"},
  };
  const std::set<std::string> before = db_files();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.dump());
    const std::string id = "dev-len-" + std::to_string(n++);
    const std::string says = *c.says ? "The openFile reply of device " + id + " (127.0.0.1) " + c.says
                                     : "The readFile reply of device " + id + " (127.0.0.1) holds " + size +
                                           " bytes where openFile gave " + c.length.dump();
    auto sim = handheld(id, db);
    const json length = c.length;
    sim->intercept = [length](const json& command) -> std::optional<json> {
      if (command["command"] != "openFile") return std::nullopt;
      json reply = {{"success", true}};
      if (!length.is_null()) reply["length"] = length;
      return reply;
    };
    EXPECT_FALSE(sim->run_exchange(1500ms));
    EXPECT_EQ(c.last_command, sim->command_names().back());
    ASSERT_TRUE(server_->wait_for_output(says)) << server_->output();
    EXPECT_NE(std::string::npos, server_->output().find("the exchange ends and the device keeps its database"));
    EXPECT_TRUE(db == sim->files.at("DataBase.db")) << "the device keeps its own";
    EXPECT_EQ(before, db_files()) << "no copy is left behind";
    json history = test::http_get(port_, "/history.json?device=" + id).body_json();
    ASSERT_EQ(1u, history.size()) << history;
    EXPECT_EQ("failed", history[0]["result"]);
    EXPECT_NE(std::string::npos, history[0]["message"].get<std::string>().find(says)) << history[0];
    // The connection lives on; told the truth, the next exchange runs whole.
    sim->intercept = nullptr;
    sim->commands.clear();
    ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error();
    EXPECT_EQ(PLAIN_EXCHANGE, sim->command_names());
  }
  const std::string log = read_file(dir_ / "log" / "log.log");
  for (int i = 0; i < n; ++i) {
    const std::string device = "device dev-len-" + std::to_string(i) + " (127.0.0.1)";
    std::size_t lines = 0;
    for (auto at = log.find(device); at != std::string::npos; at = log.find(device, at + 1)) ++lines;
    EXPECT_EQ(1u, lines) << device;
  }
}

TEST_F(Exchange, SuccessMustBeTheJsonValueTrue) {
  start();
  for (json success : {json("true"), json(1)}) {
    SCOPED_TRACE(success.dump());
    auto sim = handheld("dev-s" + success.dump().substr(0, 1));
    sim->intercept = [success](const json& command) -> std::optional<json> {
      if (command["command"] == "beginExchange") return json{{"success", success}, {"deviceId", "x"}};
      return std::nullopt;
    };
    EXPECT_FALSE(sim->run_exchange(1000ms));
    EXPECT_EQ((std::vector<std::string>{"beginExchange"}), sim->command_names());
  }
}

TEST_F(Exchange, StartRequestDuringAnExchange) {
  start();
  auto sim = handheld("dev-r");
  // Without success it restarts the exchange; with success it is the reply
  // to the current step.
  int restarts = 0;
  sim->intercept = [&](const json& command) -> std::optional<json> {
    if (command["command"] == "openFile" && restarts == 0) {
      ++restarts;
      return json{{"event", "clientData"}, {"action", "download"}};
    }
    if (command["command"] == "openFile" && restarts == 1) {
      ++restarts;
      return std::nullopt;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  std::vector<std::string> expected = {"beginExchange", "copyFile", "openFile"};
  expected.insert(expected.end(), PLAIN_EXCHANGE.begin(), PLAIN_EXCHANGE.end());
  EXPECT_EQ(expected, sim->command_names());

  sim->commands.clear();
  sim->intercept = [](const json& command) -> std::optional<json> {
    if (command["command"] == "copyFile" && command["name"] == "DataBase.db")
      return json{{"event", "clientData"}, {"action", "download"}, {"success", true}};
    return std::nullopt;
  };
  sim->files["db.db"] = sim->files.at("DataBase.db");  // the copy the intercepted reply skipped
  ASSERT_TRUE(sim->run_exchange()) << "sim: " << sim->last_error() << " after " << sim->command_names().size() << " commands";
  EXPECT_EQ(PLAIN_EXCHANGE, sim->command_names());
}

}  // namespace
}  // namespace hs

namespace hs {
namespace {

TEST_F(Exchange, TextModeReadsTemplatesAndWritesOneFilePerDocument) {
  start({{"server",
          {{"sync-format", {{"type", "txt"}, {"encoding", "utf-8"}}},
           {"templates",
            {{"in",
              {{"goods", {"^(\\d+);(.*)$", "barcode, title"}},
               {"orders", {"^(\\d+);(\\d+)$", "barcode, quantity"}}}},
             {"out", {{"main", {{"template", "$barcode;$quantity"}, {"file_name", "{}.txt"}}}}}}}}}});
  write_file(dir_ / "goods" / "goods.json", "4600000000011;Молоко\n4600000000028;Кефир\n");
  fs::create_directories(dir_ / "goods" / "Podbor" / "in");
  fs::create_directories(dir_ / "goods" / "podbor" / "in");  // wrong letter case: not read
  write_file(dir_ / "goods" / "Podbor" / "in" / "TXT-1.txt", "4600000000011;5\n4600000000028;2\n");
  write_file(dir_ / "goods" / "Podbor" / "in" / "SKIP.TXT", "4600000000011;1\n");
  write_file(dir_ / "goods" / "podbor" / "in" / "LOWER.txt", "4600000000011;1\n");
  // A Cyrillic kind is looked for under the name its documents are
  // exported to.
  fs::create_directories(dir_ / "goods" / "Приход" / "in");
  write_file(dir_ / "goods" / "Приход" / "in" / "П-1.txt", "4600000000028;3\n");

  auto sim = handheld("dev-txt");
  sim->config = {{"DocumentsList", {{"podbor", {{"parameters", {{"podbor", {{"on", true}}}}}}},
                                    {"prihod", {{"parameters", {{"podbor", json::object()}}}}},
                                    {"ПРИХОД", {{"parameters", {{"podbor", "on"}}}}}}}};
  ASSERT_TRUE(sim->run_exchange()) << sim->last_error();
  EXPECT_EQ(R"(GOODS --> [device] [{"barcode": "4600000000011", "title": "Молоко"}, )"
            R"({"barcode": "4600000000028", "title": "Кефир"}])",
            goods_line_shown());
  const std::string& pushed = sim->files.at("DataBase.db");
  json titles = test::query_rows_of_bytes(dir_.path(), pushed, "SELECT title FROM DOCUMENTS WHERE type = 'podbor' ORDER BY title");
  std::set<std::string> present;
  for (const auto& row : titles) present.insert(row[0].get<std::string>());
  EXPECT_TRUE(present.count("TXT-1"));
  EXPECT_FALSE(present.count("SKIP"));
  EXPECT_FALSE(present.count("LOWER"));
  json plan = test::query_rows_of_bytes(dir_.path(), pushed,
                                        "SELECT d.plan FROM DOCDETAIL d JOIN DOCUMENTS o ON o.id = d.docId "
                                        "WHERE o.title = 'TXT-1' ORDER BY d.plan");
  EXPECT_EQ(json::array({json::array({2}), json::array({5})}), plan);
  EXPECT_EQ(json::parse(R"([["приход", "П-1", 3]])"),
            test::query_rows_of_bytes(dir_.path(), pushed,
                                      "SELECT o.type, o.title, d.plan FROM DOCUMENTS o "
                                      "JOIN DOCDETAIL d ON d.docId = o.id WHERE o.type = 'приход'"));
  // Every closed document went out as its own text file.
  const json& orders_out = sim->session()["orders_out"];
  ASSERT_FALSE(orders_out.empty());
  for (const auto& document : orders_out) {
    std::string type = document["type"];
    type[0] = static_cast<char>(std::toupper(type[0]));
    fs::path file = dir_ / "goods" / type / "out" / (document["title"].get<std::string>() + ".txt");
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  EXPECT_FALSE(fs::exists(dir_ / "goods" / "outbox") && !fs::is_empty(dir_ / "goods" / "outbox"));
}

}  // namespace
}  // namespace hs
