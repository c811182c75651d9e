// The delivery object on its own, with its real outbox folder, orders file
// and writer thread: deliveries in the order of their turns, what a writer
// gave up on written by a later retry once, the outbox's counts, and a new
// run delivering what an earlier one left in the outbox.
#include "delivery/delivery.h"

#include "files/json_files.h"
#include "support/log_capture.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <set>

#include <optional>
#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() { delivery.emplace(data.path(), settings, orders_file); }

  static json orders(std::initializer_list<const char*> titles) {
    json out = json::array();
    for (const char* title : titles)
      out.push_back({{"title", title}, {"type", "podbor"}, {"list", {{{"barcode", "111"}, {"quantity", 1}}}}});
    return out;
  }
  // What a synchronisation hands over: its documents kept in the outbox.
  Handover handover(const std::string& mode, std::initializer_list<const char*> titles, DeliveryTurn turn = {}) {
    json documents = orders(titles);
    fs::path entry = delivery->outbox().put(mode, "s", documents);
    return Handover{mode, std::move(documents), std::move(entry), std::move(turn)};
  }
  std::vector<std::string> file_titles() const {
    std::vector<std::string> titles;
    if (!fs::exists(orders_file)) return titles;
    for (const json& document : load_json_binary(orders_file, "windows-1251")) titles.push_back(document["title"]);
    return titles;
  }
  bool outbox_empty() { return delivery->outbox().figures().entries == 0; }

  TempDir dir;
  TempDir data;
  test::CapturedLog captured{dir};
  const json settings = {{"server", {{"sync-format", {{"type", "json"}}}}}};
  const fs::path orders_file = data.path() / "orders_out.json";
  std::optional<Delivery> delivery;
};

TEST_F(DeliveryTest, DocumentsReachTheOrdersFileInTheOrderOfTheirTurns) {
  delivery->files().start_writer_thread();
  std::vector<DeliveryTurn> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(delivery->take_turn([] {}));
  // The later synchronisations are done first; they wait for the turns
  // before theirs.
  std::thread fourth([&] { delivery->deliver(handover("json", {"D-3"}, std::move(turns[3])), settings); });
  std::thread second([&] { delivery->deliver(handover("json", {"D-1"}, std::move(turns[1])), settings); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(std::vector<std::string>{}, file_titles());
  turns[2].pass();  // a synchronisation that failed gives its turn up
  delivery->deliver(handover("json", {"D-0"}, std::move(turns[0])), settings);
  fourth.join();
  second.join();
  ASSERT_TRUE(test::wait_until([&] { return outbox_empty(); }));
  EXPECT_EQ((std::vector<std::string>{"D-0", "D-1", "D-3"}), file_titles());
}

TEST_F(DeliveryTest, WhatAWriterGaveUpOnIsWrittenOnceByTheRetryAfterTheFileIsFixed) {
  // An orders file the server cannot read is never replaced: the append
  // is refused and the documents wait in the outbox.
  test::write_file(orders_file, "not a list");
  delivery->keep_moving(7s, nullptr);
  delivery->files().start_writer_thread();
  Delivered delivered = delivery->deliver(handover("json", {"R-1"}), settings);
  EXPECT_EQ(1u, delivered.orders_out.size());
  EXPECT_EQ(1u, delivery->outbox().figures().entries);
  EXPECT_NE(std::string::npos, captured.text().find("1 closed documents wait in the outbox")) << captured.text();
  EXPECT_NE(std::string::npos, captured.text().find("tried again every 7 s")) << captured.text();

  delivery->retry_outbox(settings);  // still unreadable
  EXPECT_EQ(1u, delivery->outbox().figures().entries);
  EXPECT_EQ("not a list", test::read_file(orders_file));

  fs::remove(orders_file);
  delivery->retry_outbox(settings);
  ASSERT_TRUE(test::wait_until([&] { return outbox_empty(); }));
  EXPECT_EQ(std::vector<std::string>{"R-1"}, file_titles());
  // Nothing was given up since: a retry pass writes nothing again.
  delivery->retry_outbox(settings);
  EXPECT_TRUE(delivery->files().finish_writer());
  EXPECT_EQ(std::vector<std::string>{"R-1"}, file_titles());
}

TEST_F(DeliveryTest, TheOutboxCountsWhatWaitsByModeAndCountsAgainFromItsFolder) {
  Outbox& outbox = delivery->outbox();
  const fs::path json_entry = outbox.put("json", "s1", orders({"J-1", "J-2"}));
  const fs::path api_entry = outbox.put("api", "s2", orders({"A-1"}));
  outbox.put("txt", "s3", orders({"T-1", "T-2", "T-3"}));
  OutboxFigures figures = outbox.figures();
  EXPECT_EQ(3u, figures.entries);
  EXPECT_EQ(6u, figures.documents);
  EXPECT_EQ((std::map<std::string, std::size_t>{{"api", 1}, {"json", 2}, {"txt", 3}}), figures.documents_by_mode);
  EXPECT_EQ(19u, figures.oldest.size()) << figures.oldest;  // "YYYY-MM-DD HH:MM:SS"

  outbox.remove(api_entry);
  figures = outbox.figures();
  EXPECT_EQ(2u, figures.entries);
  EXPECT_EQ((std::map<std::string, std::size_t>{{"json", 2}, {"txt", 3}}), figures.documents_by_mode);

  // An entry taken away behind its back: the listing counts again.
  fs::remove(json_entry);
  EXPECT_EQ(1u, outbox.pending().size());
  figures = outbox.figures();
  EXPECT_EQ(1u, figures.entries);
  EXPECT_EQ(3u, figures.documents);
}

// The status page's listing: each waiting document with its device, title,
// type and entry time, the oldest first up to the limit, from memory; the
// device comes back from the entry when a new run reads the folder.
TEST_F(DeliveryTest, TheOutboxListsEachWaitingDocumentWithItsDevice) {
  Outbox& outbox = delivery->outbox();
  outbox.put("api", "s1", orders({"A-1", "A-2"}), "hh-1");
  outbox.put("api", "s2", orders({"B-1"}), "hh-2");
  OutboxListing listing = outbox.waiting(2, "");
  EXPECT_EQ(3u, listing.total);
  ASSERT_EQ(2u, listing.documents.size());
  EXPECT_EQ(0u, listing.older);
  std::set<std::string> seen;
  for (const WaitingDocument& document : outbox.waiting(10, "").documents) {
    seen.insert(document.device + " " + document.title + " " + document.type);
    EXPECT_EQ(outbox.figures().oldest.substr(0, 10), document.since.substr(0, 10));
    EXPECT_EQ(19u, document.since.size()) << document.since;
  }
  const std::string type = orders({"x"})[0].value("type", "");
  EXPECT_EQ((std::set<std::string>{"hh-1 A-1 " + type, "hh-1 A-2 " + type, "hh-2 B-1 " + type}), seen);
  // Everything waits since before a time in the far future.
  listing = outbox.waiting(10, "9999-12-31 23:59:59");
  EXPECT_EQ(3u, listing.older);
  EXPECT_EQ((std::set<std::string>{"hh-1", "hh-2"}), listing.older_devices);

  Outbox again(outbox.data_folder());
  again.pending();
  std::set<std::string> devices;
  for (const WaitingDocument& document : again.waiting(10, "").documents) devices.insert(document.device);
  EXPECT_EQ((std::set<std::string>{"hh-1", "hh-2"}), devices);
}

TEST_F(DeliveryTest, ANewRunDeliversWhatTheLastOneLeftInTheOutbox) {
  // The last run kept these and ended before its writer wrote them.
  delivery->outbox().put("json", "s1", orders({"L-1"}));
  delivery->outbox().put("api", "s2", orders({"A-1"}));
  delivery->outbox().put("json", "s3", orders({"L-2", "L-3"}));
  delivery.reset();
  EXPECT_FALSE(fs::exists(orders_file));

  delivery.emplace(data.path(), settings, orders_file);
  EXPECT_EQ(3u, delivery->outbox().pending().size());
  delivery->files().start_writer_thread();
  delivery->redeliver_outbox(settings);
  // The management client's entry waits for a client.
  ASSERT_TRUE(test::wait_until([&] { return delivery->outbox().figures().entries == 1; }));
  EXPECT_EQ((std::vector<std::string>{"L-1", "L-2", "L-3"}), file_titles());
  EXPECT_EQ(1u, delivery->outbox().figures().documents_by_mode.count("api"));
}

}  // namespace
}  // namespace hs
