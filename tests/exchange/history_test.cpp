// The exchange history file: size rotation with five backups, and the
// newest lines read back across the backups.
#include "exchange/history.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

std::string line_of(const std::string& device, int n) {
  return message_text(json{{"deviceId", device}, {"n", n}});
}

TEST(ExchangeHistory, RotatesBySizeKeepingFiveBackups) {
  TempDir dir;
  const fs::path file = dir / "history" / "exchanges.jsonl";  // the folder is made on demand
  const std::string first = line_of("a", 0);
  const long max = static_cast<long>(3 * (first.size() + 1));  // three lines reach it
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(append_history_line(file, line_of("a", n), max));
  // Two lines a file: the third would reach the limit.
  EXPECT_EQ(line_of("a", 18) + "\n" + line_of("a", 19) + "\n", read_file(file));
  EXPECT_EQ(line_of("a", 16) + "\n" + line_of("a", 17) + "\n", read_file(file.string() + ".1"));
  EXPECT_EQ(line_of("a", 8) + "\n" + line_of("a", 9) + "\n", read_file(file.string() + ".5"));
  EXPECT_FALSE(fs::exists(file.string() + ".6"));
}

TEST(ExchangeHistory, NewestLinesFirstAcrossBackupsByDeviceAndLimit) {
  TempDir dir;
  const fs::path file = dir / "exchanges.jsonl";
  write_file(file.string() + ".2", line_of("a", 1) + "\n" + line_of("b", 2) + "\n");
  // A line cut short by a full disk and one that is not a record are passed over.
  write_file(file.string() + ".1", line_of("a", 3) + "\n{\"deviceId\": \"a\", \"n\"\n[1]\n");
  write_file(file, line_of("ab", 4) + "\n" + line_of("a", 5) + "\n");
  auto ns = [](const json& records) {
    std::vector<int> out;
    for (const json& r : records) out.push_back(r["n"]);
    return out;
  };
  EXPECT_EQ((std::vector<int>{5, 4, 3, 2, 1}), ns(newest_history(file, std::nullopt, 50)));
  EXPECT_EQ((std::vector<int>{5, 3, 1}), ns(newest_history(file, "a", 50)));
  EXPECT_EQ((std::vector<int>{5, 3}), ns(newest_history(file, "a", 2)));
  EXPECT_EQ((std::vector<int>{2}), ns(newest_history(file, "b", 50)));
  EXPECT_TRUE(newest_history(file, "c", 50).empty());
  EXPECT_TRUE(newest_history(dir / "none.jsonl", std::nullopt, 50).empty());
}

TEST(ExchangeHistory, AnUnwritableFolderIsReportedNotThrown) {
  TempDir dir;
  write_file(dir / "history", "a file where the folder should be");
  EXPECT_FALSE(append_history_line(dir / "history" / "exchanges.jsonl", line_of("a", 1)));
}

}  // namespace
}  // namespace hs
