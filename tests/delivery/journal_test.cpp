// The delivery journal on disk: records written with their outbox entry,
// moved with it once delivered, retired by a device's accepted copy or by
// age, and read back by the next run.
#include "delivery/journal.h"

#include "core/whole_file.h"
#include "delivery/outbox.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

namespace hs {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

JournalRecord record(const std::string& title, const std::string& digest = "d1") {
  return JournalRecord{0, "", "", 0, 7, "podbor", title, digest};
}

std::int64_t days_ago(int days) {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - std::int64_t{days} * 24 * 3600;
}

class JournalTest : public ::testing::Test {
 protected:
  fs::path put(const std::string& device, const std::vector<std::string>& titles) {
    std::vector<JournalRecord> records;
    json orders = json::array();
    for (const auto& title : titles) {
      records.push_back(record(title));
      orders.push_back({{"title", title}, {"type", "podbor"}, {"list", json::array()}});
    }
    outbox.journal().stamp(records, "s-" + device);
    return outbox.put("json", "s-" + device, orders, device, std::move(records));
  }
  // What the next run reads from disk.
  bool known_after_restart(const std::string& device, const std::string& title) {
    return DeliveryJournal(data.path()).find(device, 7, "podbor", title, "d1").has_value();
  }

  TempDir dir;
  TempDir data;
  test::CapturedLog captured{dir};
  Outbox outbox{data.path()};
};

TEST_F(JournalTest, RecordsTravelWithTheirEntryIntoTheJournalAndRetireWithTheDevicesCopy) {
  DeliveryJournal& journal = outbox.journal();
  const fs::path entry = put("hh-1", {"Z-1", "Z-2"});
  put("hh-2", {"Z-1"});
  EXPECT_TRUE(journal.find("hh-1", 7, "podbor", "Z-1", "d1"));
  EXPECT_FALSE(journal.find("hh-1", 7, "podbor", "Z-1", "other digest"));
  EXPECT_FALSE(journal.find("hh-1", 8, "podbor", "Z-1", "d1"));
  EXPECT_FALSE(journal.find("hh-1", 7, "prihod", "Z-1", "d1"));
  EXPECT_TRUE(known_after_restart("hh-1", "Z-2")) << "waiting in the outbox";

  outbox.remove(entry);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(data / "journal" / entry.filename().string()));
  EXPECT_TRUE(known_after_restart("hh-1", "Z-2")) << "delivered, in the journal";

  const std::uint64_t through = journal.mark();
  put("hh-1", {"Z-3"});  // taken after the copy that the device accepts
  journal.retire("hh-1", through);
  EXPECT_FALSE(journal.find("hh-1", 7, "podbor", "Z-1", "d1"));
  EXPECT_TRUE(journal.find("hh-1", 7, "podbor", "Z-3", "d1"));
  EXPECT_TRUE(journal.find("hh-2", 7, "podbor", "Z-1", "d1"));
  EXPECT_FALSE(fs::exists(data / "journal" / entry.filename().string()));
  EXPECT_FALSE(known_after_restart("hh-1", "Z-1"));
  EXPECT_TRUE(known_after_restart("hh-1", "Z-3"));
  EXPECT_TRUE(known_after_restart("hh-2", "Z-1"));

  // Numbers go on after a restart: a record taken then is above every mark.
  DeliveryJournal next(data.path());
  EXPECT_EQ(journal.mark(), next.mark());
}

TEST_F(JournalTest, RecordsOlderThanThirtyDaysAreLetGo) {
  auto settled = [&](const std::string& name, const std::string& title, std::int64_t unix_time) {
    JournalRecord r = record(title);
    r.number = unix_time > days_ago(30) ? 2 : 1;
    r.unix_time = unix_time;
    fs::create_directories(data / "journal");
    test::write_file(data / "journal" / name,
                       compact_text({{"mode", "json"}, {"orders", json::array()}, {"device", "hh-1"},
                                     {"taken", json::array({r.to_json()})}}));
  };
  settled("old.json", "OLD", days_ago(31));
  settled("new.json", "NEW", days_ago(29));
  DeliveryJournal journal(data.path());
  EXPECT_FALSE(journal.find("hh-1", 7, "podbor", "OLD", "d1"));
  EXPECT_TRUE(journal.find("hh-1", 7, "podbor", "NEW", "d1"));
  EXPECT_FALSE(fs::exists(data / "journal" / "old.json"));
  EXPECT_TRUE(fs::exists(data / "journal" / "new.json"));
  EXPECT_EQ(2u, journal.mark());
}

TEST_F(JournalTest, FilesThatCannotBeReadAreSkippedAndSaidSo) {
  fs::create_directories(data / "journal");
  test::write_file(data / "journal" / "broken.json", "{\"device\": ");
  test::write_file(data / "journal" / "retired.json", "[1, 2]");
  DeliveryJournal journal(data.path());
  EXPECT_EQ(0u, journal.records());
  EXPECT_TRUE(captured.has("Unreadable delivery journal file "));
  EXPECT_TRUE(captured.has("Unreadable delivery journal marks "));
  EXPECT_TRUE(fs::exists(data / "journal" / "broken.json")) << "left for the operator";
}

}  // namespace
}  // namespace hs
