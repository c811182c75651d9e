#include "core/log.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace hs {
namespace {

using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Logger> make(const std::string& file, const std::string& level, bool echo) {
    return std::make_unique<Logger>(file, level, echo, dir_.path() / "log");
  }
  std::string file_text(const std::string& name = "log.log") { return read_file(dir_.path() / "log" / name); }
  TempDir dir_;
};

TEST_F(LogTest, ConsoleAndFileLineForms) {
  install_logger(make("", "INFO", true));
  ::testing::internal::CaptureStdout();
  log("Saved file", std::string("/x/y.json"), 42, 2.5);
  std::string out = ::testing::internal::GetCapturedStdout();
  install_logger(nullptr);
  std::regex console(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Saved file /x/y\.json 42 2\.5\n)");
  std::regex file(R"( \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d Saved file /x/y\.json 42 2\.5\n)");
  EXPECT_TRUE(std::regex_match(out, console)) << out;
  EXPECT_TRUE(std::regex_match(file_text(), file)) << file_text();
}

TEST_F(LogTest, ThresholdFiltersTheFileOnly) {
  const struct {
    const char* level;
    int lines_in_file;  // of debug, info, warning, error
  } cases[] = {{"DEBUG", 4}, {"INFO", 3}, {"WARNING", 2}, {"ERROR", 1}, {"CRITICAL", 0}, {"verbose", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string name = std::string(c.level) + ".log";
    ::testing::internal::CaptureStdout();
    install_logger(make(name, c.level, true));
    for (LogKind kind : {LogKind::debug, LogKind::info, LogKind::warning, LogKind::error}) log_as(kind, "line");
    install_logger(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string text = file_text(name);
    EXPECT_EQ(c.lines_in_file, std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(4, std::count(out.begin(), out.end(), '\n') - (std::string(c.level) == "verbose" ? 1 : 0));
  }
}

TEST_F(LogTest, EchoOffKeepsTheConsoleQuiet) {
  install_logger(make("quiet.log", "INFO", false));
  ::testing::internal::CaptureStdout();
  log("only in the file");
  std::string out = ::testing::internal::GetCapturedStdout();
  install_logger(nullptr);
  EXPECT_EQ("", out);
  EXPECT_NE(std::string::npos, file_text("quiet.log").find("only in the file"));
}

TEST_F(LogTest, RestartAppendsBelowOldLines) {
  ::testing::internal::CaptureStdout();
  install_logger(make("a.log", "INFO", false));
  log("first run");
  install_logger(make("a.log", "INFO", false));
  log("second run");
  install_logger(nullptr);
  ::testing::internal::GetCapturedStdout();
  std::string text = file_text("a.log");
  EXPECT_LT(text.find("first run"), text.find("second run"));
}

TEST_F(LogTest, RotatesToFiveNumberedBackups) {
  install_logger(make("r.log", "INFO", false));
  // Each file line is " DD.MM.YYYY HH:MM:SS " (21 bytes) + payload + "\n".
  const std::string payload(1048576 / 4, 'x');
  for (int i = 0; i < 8 * 4; ++i) log(payload);
  install_logger(nullptr);
  fs::path base = dir_.path() / "log";
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(fs::exists(base / ("r.log." + std::to_string(n)))) << n;
    EXPECT_LT(fs::file_size(base / ("r.log." + std::to_string(n))), 1048576u);
  }
  EXPECT_FALSE(fs::exists(base / "r.log.6"));
  EXPECT_LT(fs::file_size(base / "r.log"), 1048576u);
  // Three lines of about a quarter MiB fit; a fourth would reach the limit.
  std::string text = read_file(base / "r.log.1");
  EXPECT_EQ(3, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(LogTest, RotationHappensBeforeTheLineThatWouldReachTheLimit) {
  install_logger(make("edge.log", "INFO", false));
  std::string prefix = " 01.01.2000 00:00:00 ";
  // First line leaves exactly room for a line of `room` bytes minus one.
  log(std::string(1048576 - 100 - prefix.size() - 1, 'a'));
  log(std::string(100 - prefix.size() - 2, 'b'));  // total 1048575: stays
  EXPECT_FALSE(fs::exists(dir_.path() / "log" / "edge.log.1"));
  log("c");  // would make 1048575 + 23 >= limit
  install_logger(nullptr);
  EXPECT_TRUE(fs::exists(dir_.path() / "log" / "edge.log.1"));
  EXPECT_EQ(1048575u, fs::file_size(dir_.path() / "log" / "edge.log.1"));
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  install_logger(make("t.log", "INFO", false));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) log("thread", t, std::string(200, char('a' + t)));
    });
  for (auto& th : threads) th.join();
  install_logger(nullptr);
  std::string text = file_text("t.log");
  std::regex line(R"( \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d thread (\d) ([a-h]{200}))");
  std::size_t count = 0;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string one = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one.substr(0, 80);
    EXPECT_EQ(char('a' + std::stoi(m[1])), m[2].str()[0]);
    ++count;
  }
  EXPECT_EQ(4000u, count);
}

}  // namespace
}  // namespace hs
