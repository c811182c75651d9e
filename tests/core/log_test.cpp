#include "core/log.h"
#include "core/spilled_text.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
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

// Texts from peers: no control character reaches the console or the file
// raw, so none can start a line of its own or drive the terminal.
TEST_F(LogTest, ControlCharactersAreEscapedOnBothSides) {
  const struct {
    std::string value, shown;
  } cases[] = {
      {"dev1\r\n 01.01.2020 00:00:00 forged", "dev1\\r\\n 01.01.2020 00:00:00 forged"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f bs\x08 vt\x0b ff\x0c us\x1f", "del\\x7f bs\\x08 vt\\x0b ff\\x0c us\\x1f"},
      {"csi\xc2\x9b""31m nel\xc2\x85", "csi\\x9b31m nel\\x85"},  // C1 controls in UTF-8
      {"tab\tstays, Привет, \xc2\xa0nbsp and \\n as typed", "tab\tstays, Привет, \xc2\xa0nbsp and \\n as typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    install_logger(std::make_unique<Logger>("c.log", "INFO", true, dir.path() / "log"));
    ::testing::internal::CaptureStdout();
    log("id:", c.value);
    std::string out = ::testing::internal::GetCapturedStdout();
    install_logger(nullptr);
    std::string file = read_file(dir.path() / "log" / "c.log");
    EXPECT_EQ(" id: " + c.shown + "\n", file.substr(20));
    EXPECT_EQ(" id: " + c.shown + "\n", out.substr(19));
  }
}

// Texts are looked at eight bytes a step: a byte to escape is caught
// wherever it falls, a C1 control split across two steps among them, and a
// lone lead byte or a tab is left as it is.
TEST(Printable, EscapesFoundAtEveryPlace) {
  const struct {
    std::string special, shown;
  } cases[] = {
      {"\x01", "\\x01"}, {"\x7f", "\\x7f"}, {"\xc2\x85", "\\x85"}, {"\t", "\t"}, {"\xc2\xa0", "\xc2\xa0"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      SCOPED_TRACE(c.shown + " at " + std::to_string(at));
      std::string head(at, 'a'), tail(20 - at, 'b');
      EXPECT_EQ(head + c.shown + tail, printable(head + c.special + tail));
    }
  }
  EXPECT_EQ("abcdefg\xc2", printable("abcdefg\xc2"));  // a lead byte last stays
}

// One huge value cannot push the history out of the backups: the line is
// cut, never inside an escape or a character, and says what it left out.
TEST_F(LogTest, LongLineIsCutWithTheCountLeftOut) {
  const struct {
    std::string value;
    std::size_t kept;  // bytes of the value shown
    std::string shown_end;
    std::size_t left_out;
  } cases[] = {
      {std::string(5 * 1024 * 1024, 'x'), 65536 - 2, "xx", 5 * 1024 * 1024 - (65536 - 2)},
      // "€" is three bytes: 21844 of them fit after "v ".
      {[] { std::string s; for (int i = 0; i < 30000; ++i) s += "€"; return s; }(), 21844 * 3, "€",
       (30000 - 21844) * 3},
      // Each line feed shows as two bytes: 32767 fit after "v ".
      {std::string(40000, '\n'), 32767 * 2, "\\n", 40000 - 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_out);
    TempDir dir;
    install_logger(std::make_unique<Logger>("cut.log", "INFO", true, dir.path() / "log"));
    ::testing::internal::CaptureStdout();
    log("v", c.value);
    std::string out = ::testing::internal::GetCapturedStdout();
    install_logger(nullptr);
    std::string file = read_file(dir.path() / "log" / "cut.log");
    const std::string marker = "... [" + std::to_string(c.left_out) + " bytes left out]\n";
    ASSERT_EQ(21 + 2 + c.kept + marker.size(), file.size());
    EXPECT_EQ(marker, file.substr(file.size() - marker.size()));
    EXPECT_EQ(c.shown_end, file.substr(file.size() - marker.size() - c.shown_end.size(), c.shown_end.size()));
    EXPECT_EQ(file.substr(1), out);  // the console shows the same line
  }
  // At the limit nothing is cut.
  TempDir dir;
  install_logger(std::make_unique<Logger>("edge.log", "INFO", false, dir.path() / "log"));
  log(std::string(LOG_LINE_MAX_BYTES, 'y'));
  install_logger(nullptr);
  EXPECT_EQ(21 + LOG_LINE_MAX_BYTES + 1, read_file(dir.path() / "log" / "edge.log").size());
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
  // Each file line is " DD.MM.YYYY HH:MM:SS " (21 bytes) + payload + "\n":
  // 60,022 bytes, 17 to a file.
  const std::string payload(60000, 'x');
  for (int i = 0; i < 8 * 18; ++i) log(payload);
  install_logger(nullptr);
  fs::path base = dir_.path() / "log";
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(fs::exists(base / ("r.log." + std::to_string(n)))) << n;
    EXPECT_LT(fs::file_size(base / ("r.log." + std::to_string(n))), 1048576u);
  }
  EXPECT_FALSE(fs::exists(base / "r.log.6"));
  EXPECT_LT(fs::file_size(base / "r.log"), 1048576u);
  // 17 lines fit; an 18th would reach the limit.
  std::string text = read_file(base / "r.log.1");
  EXPECT_EQ(17, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(LogTest, RotationHappensBeforeTheLineThatWouldReachTheLimit) {
  install_logger(make("edge.log", "INFO", false));
  std::string prefix = " 01.01.2000 00:00:00 ";
  // Fifteen lines of 65,536 bytes, then one of 65,535: 1048575 in all, which
  // stays.
  for (int i = 0; i < 15; ++i) log(std::string(65536 - prefix.size() - 1, 'a'));
  log(std::string(65535 - prefix.size() - 1, 'b'));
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

// The status page's last warnings and errors: kept whatever the threshold
// (here even with no logger), the newest LOG_RECENT_LINES, each cut.
TEST_F(LogTest, KeepsTheNewestWarningAndErrorLines) {
  install_logger(make("", "CRITICAL", false));
  log_as(LogKind::error, "first");
  for (std::size_t i = 0; i < LOG_RECENT_LINES; ++i) log_as(i % 2 ? LogKind::warning : LogKind::error, "line", i);
  log("info is not kept");
  log_as(LogKind::debug, "nor debug");
  log_as(LogKind::warning, std::string(LOG_RECENT_LINE_BYTES + 10, 'x'), "\x1b");
  install_logger(nullptr);
  std::vector<RecentLine> lines = recent_problem_lines();
  ASSERT_EQ(LOG_RECENT_LINES, lines.size());
  EXPECT_EQ("line 1", lines.front().text);
  EXPECT_EQ(LogKind::warning, lines.front().kind);
  EXPECT_EQ("line " + std::to_string(LOG_RECENT_LINES - 1), lines[LOG_RECENT_LINES - 2].text);
  EXPECT_EQ(std::string(LOG_RECENT_LINE_BYTES, 'x') + "... [12 bytes left out]", lines.back().text);
  EXPECT_TRUE(std::regex_match(lines.back().time, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
}

// Texts that differ only in numbers group; any other difference does not.
TEST(ProblemGroupKey, TextsGroupWhenTheyDifferOnlyInNumbers) {
  const struct {
    const char* a;
    const char* b;
    bool grouped;
  } cases[] = {
      {"1 closed documents wait in the outbox (2026-05-04T10-20-30-ab12-000001.json) and are written",
       "2 closed documents wait in the outbox (2026-05-04T10-21-30-ab12-000001.json, "
       "2026-05-04T10-21-31-cd34-000002.json) and are written", true},
      {"Unable to write file /a/orders.json: busy; attempt 1 of 5", "Unable to write file /a/orders.json: busy; attempt 4 of 5",
       true},
      {"Dropping connection 10.0.0.1:5000: timeout", "Dropping connection 10.0.0.2:6000: timeout", true},
      {"Retry in 60 s", "Retry in 2.5 s", true},
      {"Unable to write file /a/orders.json", "Unable to read file /a/orders.json", false},
      {"Access refused to 10.0.0.1 on /api: not listed", "Access refused to 10.0.0.1 on /status.json: not listed", false},
      {"3 documents given up", "documents given up", false},
      {"Файл Склад.json не может быть создан", "Файл Касса.json не может быть создан", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(c.grouped, problem_group_key(c.a) == problem_group_key(c.b));
  }
}

// A line repeated many times is one group with its count and first and
// last time, and pushes no other line out; errors and warnings of the same
// text are apart; the groups kept are the newest LOG_RECENT_LINES.
TEST_F(LogTest, ARepeatedLineIsOneGroupAndKeepsTheRootCause) {
  install_logger(make("", "CRITICAL", false));
  // The groups are the process's: other tests' lines go first.
  std::string letters = "a";
  for (std::size_t i = 0; i < LOG_RECENT_LINES; ++i, letters += 'a') log_as(LogKind::warning, "earlier " + letters);
  log_as(LogKind::error, "Root cause: the orders file cannot be read");
  for (std::size_t i = 0; i < 3 * LOG_RECENT_LINES; ++i)
    log_as(LogKind::warning, std::to_string(i + 1) + " closed documents wait in the outbox (entry-" + std::to_string(i) +
                                 ".json)");
  log_as(LogKind::error, "1 closed documents wait in the outbox (entry-0.json)");
  log("info is not kept");
  auto find = [](const std::string& start, LogKind kind) -> std::optional<ProblemGroup> {
    for (const ProblemGroup& group : recent_problem_groups())
      if (group.kind == kind && group.text.starts_with(start)) return group;
    return std::nullopt;
  };
  std::optional<ProblemGroup> root = find("Root cause", LogKind::error);
  ASSERT_TRUE(root);
  EXPECT_EQ(1u, root->count);
  EXPECT_EQ(root->first, root->last);
  EXPECT_TRUE(std::regex_match(root->last, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << root->last;
  std::optional<ProblemGroup> waits = find(std::to_string(3 * LOG_RECENT_LINES) + " closed", LogKind::warning);
  ASSERT_TRUE(waits);
  EXPECT_EQ(3 * LOG_RECENT_LINES, waits->count);
  EXPECT_LE(waits->first, waits->last);
  std::optional<ProblemGroup> as_error = find("1 closed", LogKind::error);
  ASSERT_TRUE(as_error);
  EXPECT_EQ(1u, as_error->count);
  EXPECT_EQ("1 closed documents wait in the outbox (entry-0.json)", recent_problem_groups().back().text);

  // Once as many other lines came after it, the root cause is the oldest and goes.
  letters = "a";
  for (std::size_t i = 0; i < LOG_RECENT_LINES - 3; ++i, letters += 'a') log_as(LogKind::warning, "other " + letters);
  EXPECT_TRUE(find("Root cause", LogKind::error));
  log_as(LogKind::warning, "one more");
  install_logger(nullptr);
  EXPECT_FALSE(find("Root cause", LogKind::error));
  EXPECT_EQ(LOG_RECENT_LINES, recent_problem_groups().size());
  EXPECT_TRUE(find(std::to_string(3 * LOG_RECENT_LINES) + " closed", LogKind::warning));
}

// Once the console writer runs, nobody waits on a console that does not
// read: the lines wait in their order, pieces without a copy and lines kept
// in a file alike, and come out whole once it reads; stopping writes
// everything that waited.
TEST(ConsoleWriter, CallersGoOnWhileTheConsoleDoesNotReadAndTheLinesKeepTheirOrder) {
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe(pipe_fds));
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  start_console_writer();
  // Far more than the pipe holds, and nothing reads it yet.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b'), c(3 << 20, 'c');
  TempDir dir;
  auto spilled = SpilledText::make({c, "d"}, dir.path());
  ASSERT_TRUE(spilled);
  auto calls = std::async(std::launch::async, [&] {
    console_line("first");
    console_line(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{a, b}));
    console_line(spilled);
    std::thread other([] { console_line("from another thread"); });
    other.join();
    console_line("last");
  });
  const bool went_on = calls.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::string out;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  });
  calls.wait();
  stop_console_writer();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader ends
  ::close(saved);
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(out == "first\n" + a + b + "\n" + c + "d\nfrom another thread\nlast\n") << out.size() << " bytes";
  // Stopped, it writes at once again.
  ::testing::internal::CaptureStdout();
  console_line("after");
  EXPECT_EQ("after\n", ::testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace hs
