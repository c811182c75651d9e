// Several handhelds exchanging with the real server at once, their
// synchronisations running side by side on the worker pool.
#include "exchange/data_exchange.h"

#include "files/json_files.h"
#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/live_server.h"
#include "support/ws_client.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> titles_of(const json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[0].get<std::string>());
  return out;
}

class ParallelExchange : public test::LiveServer {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "goods");
    test::make_handheld_db("--exchange-dir '" + (dir_ / "goods").string() +
                           "' --goods 300 --in-goods 300 --in-orders 6 --in-lines 4 --in-users 3 --in-cells 5 --seed 5");
  }
  // At most three synchronisations at once: the others wait their turn.
  void start() { start_server({{"server", {{"workers", {{"exchanges", 3}}}}}}); }
  std::string db(const std::string& args) { return test::handheld_db_bytes(dir_.path(), "--goods 300 --lines 4 " + args); }
  json rows(const std::string& bytes, const std::string& sql) { return test::query_rows_of_bytes(dir_.path(), bytes, sql); }

  // Every handheld runs one exchange, all at once; returns the databases
  // they got back.
  std::vector<std::string> exchange_all(const std::vector<std::string>& databases, const std::string& prefix) {
    std::vector<std::unique_ptr<test::HandheldSim>> sims;
    for (std::size_t i = 0; i < databases.size(); ++i) {
      sims.push_back(std::make_unique<test::HandheldSim>(port_, prefix + std::to_string(i)));
      sims.back()->files["DataBase.db"] = databases[i];
    }
    std::vector<int> ok(sims.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sims.size(); ++i)
      threads.emplace_back([&, i] { ok[i] = sims[i]->run_exchange(60s); });
    for (auto& t : threads) t.join();
    std::vector<std::string> back;
    for (std::size_t i = 0; i < sims.size(); ++i) {
      EXPECT_TRUE(ok[i]) << prefix << i << ": " << sims[i]->last_error();
      back.push_back(sims[i]->files.count("DataBase.db") ? sims[i]->files.at("DataBase.db") : "");
    }
    return back;
  }

  // The orders file once the writer has caught up with `documents`.
  json orders_file(std::size_t documents) {
    const fs::path path = dir_ / "goods" / "orders_out.json";
    json written;
    test::wait_until([&] {
      std::error_code ec;
      if (fs::exists(path, ec)) written = load_json_binary(path, "windows-1251");
      return written.is_array() && written.size() >= documents;
    }, std::chrono::seconds(6));
    return written;
  }
};

// Six handhelds at once: four hold closed documents of the same titles
// (one seed), two hold none (another seed), and the incoming documents of
// the accounting side carry those titles beside new ones. Each title is
// taken out four times and reaches the orders file four times, whole; none
// of them comes to any handheld as new work, in this round or the next.
TEST_F(ParallelExchange, ClosedTitlesSharedByHandheldsNeverComeBackAsNewWork) {
  const std::string closing = db("--closed-docs 4 --open-docs 2 --seed 11");
  const std::string plain = db("--closed-docs 0 --open-docs 2 --seed 12");
  const std::vector<std::string> closed = titles_of(rows(closing, "SELECT title FROM DOCUMENTS WHERE closed = 1"));
  ASSERT_EQ(4u, closed.size());

  // The incoming documents: the first four take the closed titles (under
  // another type, which plays no part), the others stay new.
  const fs::path orders_in = dir_ / "goods" / "orders_in.json";
  json incoming = parse_json(test::read_file(orders_in));
  ASSERT_EQ(6u, incoming.size());
  std::set<std::string> fresh;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (i < closed.size()) {
      incoming[i]["title"] = closed[i];
      incoming[i]["type"] = "inventory";
    } else {
      fresh.insert(incoming[i]["title"].get<std::string>());
    }
  }
  test::write_file(orders_in, incoming.dump());
  start();

  const std::vector<std::string> first =
      exchange_all({closing, plain, closing, closing, plain, closing}, "hh-");
  // Every closed document reached the orders file once: each title four
  // times, and the file is one valid list.
  json written = orders_file(4 * closed.size());
  ASSERT_TRUE(written.is_array()) << test::read_file(dir_ / "goods" / "orders_out.json");
  std::map<std::string, int> counts;
  for (const auto& document : written) ++counts[document["title"].get<std::string>()];
  for (const std::string& title : closed) EXPECT_EQ(4, counts[title]) << title;
  EXPECT_EQ(4 * closed.size(), written.size());

  // The handhelds that closed them never get those titles back; those that
  // never held them may have got them only before any was taken out, so
  // the second round, with fresh databases, shows what the set keeps.
  std::vector<int> closing_ones = {0, 2, 3, 5};
  for (int i : closing_ones) {
    SCOPED_TRACE("handheld " + std::to_string(i));
    for (const std::string& title : closed)
      EXPECT_EQ(0, rows(first[i], "SELECT count(*) FROM DOCUMENTS WHERE title = '" + title + "'")[0][0]) << title;
    for (const std::string& title : fresh)
      EXPECT_EQ(1, rows(first[i], "SELECT count(*) FROM DOCUMENTS WHERE title = '" + title + "'")[0][0]) << title;
  }
  const std::vector<std::string> second = exchange_all({plain, plain, plain}, "late-");
  for (std::size_t i = 0; i < second.size(); ++i) {
    SCOPED_TRACE("late handheld " + std::to_string(i));
    for (const std::string& title : closed)
      EXPECT_EQ(0, rows(second[i], "SELECT count(*) FROM DOCUMENTS WHERE title = '" + title + "'")[0][0]) << title;
    for (const std::string& title : fresh)
      EXPECT_EQ(1, rows(second[i], "SELECT count(*) FROM DOCUMENTS WHERE title = '" + title + "'")[0][0]) << title;
  }
  // Nothing was left waiting for delivery.
  std::size_t waiting = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "goods" / "outbox", ec)) waiting += entry.is_regular_file();
  EXPECT_EQ(0u, waiting);
}

// A management sync request that comes while a handheld's synchronisation
// runs on the pool waits for it: the device gets the step's command first
// and the restart after it, as when the loop did the synchronisation
// itself before reading the request.
TEST_F(ParallelExchange, ASyncRequestDuringASynchronisationRestartsTheExchangeAfterTheStep) {
  // A catalogue large enough that the synchronisation takes a while.
  test::make_handheld_db("--exchange-dir '" + (dir_ / "goods").string() + "' --goods 40000 --in-goods 40000 --seed 5");
  start();
  test::HandheldSim sim(port_, "hh-slow");
  sim.files["DataBase.db"] = test::handheld_db_bytes(dir_.path(), "--goods 40000 --closed-docs 2 --open-docs 2 --seed 13");
  test::WsClient manager(port_, "/api");
  sim.send_start_request();
  std::vector<std::string> names;
  int removes = 0;
  while (names.size() < 20) {
    std::string name = sim.handle_one(30s);
    if (name.empty()) continue;
    names.push_back(name);
    // The reply to the first removeFile starts the synchronisation; the
    // request goes once it has started (the two connections' messages are
    // read on threads of their own, so sent one behind the other they may
    // be handled either way round).
    if (name == "removeFile" && ++removes == 1) {
      ASSERT_TRUE(server_->wait_for_output("Starting handheld FILE sync.")) << server_->output();
      manager.send_json({{"action", "sync_handhelds"}});
    }
    if (removes == 1 && name == "beginExchange") break;
  }
  // The synchronisation's step ended first (its createFile went out), then
  // the exchange started over: at once, or after a step or two of the upload
  // when the device's reply to createFile came in before the request's turn
  // (a loaded machine), but never as far as the end of the old exchange.
  auto removed = std::find(names.begin(), names.end(), "removeFile");
  ASSERT_NE(names.end(), removed);
  ASSERT_GE(names.end() - removed, 3) << ::testing::PrintToString(names);
  EXPECT_EQ("createFile", *(removed + 1)) << ::testing::PrintToString(names);
  auto restarted = std::find(removed + 1, names.end(), "beginExchange");
  EXPECT_NE(names.end(), restarted) << ::testing::PrintToString(names);
  EXPECT_EQ(restarted, std::find(removed + 1, restarted, "stopExchange")) << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace hs
