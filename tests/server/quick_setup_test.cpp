#include "server/quick_setup.h"

#include "core/settings.h"
#include "core/log.h"
#include "support/handheld_listener.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace hs {
namespace {

using test::HandheldListener;

class QuickSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_base_dir(dir_.path());
    SETTINGS.replace(json::object());
    STATE.replace(json::object());
    log_.emplace(dir_.path(), "setup.log", "logs");
  }
  void TearDown() override {
    wakeups_.stop();
    log_.reset();
    fs::current_path(cwd_);
  }

  // Runs the dialogue on `input`; the console output.
  std::string run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    quick_setup(in, out, wakeups_);
    return out.str();
  }
  json saved_settings() const { return parse_json(test::read_file(dir_ / "settings.json")); }
  json saved_state() const { return parse_json(test::read_file(dir_ / "state.json")); }
  json saved_connection() const { return saved_settings()["server"]["connection"]; }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  const fs::path cwd_ = fs::current_path();
  test::TempDir dir_;
  std::optional<test::CapturedLog> log_;
  StoppableThreads wakeups_;
};

TEST_F(QuickSetupTest, EnterAtBothQuestionsStoresLoopbackAndPortTextAndMarksInited) {
  const std::string out = run("\n\nn\n");
  EXPECT_EQ(
      "Input server IP (or enter for 127.0.0.1): Input server port (or enter for 3000): "
      "Add handheld connection? (y/n): ",
      out);
  EXPECT_EQ(json({{"ip", "127.0.0.1"}, {"port", "3000"}}), saved_connection());
  EXPECT_EQ(true, saved_state()["inited"]);
  EXPECT_FALSE(saved_settings().contains("equipment"));
}

TEST_F(QuickSetupTest, StoredValuesAreOfferedAndKeptInTheirForm) {
  const struct {
    json connection;
    const char* offered;
    json kept_ip, kept_port;
  } cases[] = {
      {{{"ip", "10.1.1.1"}, {"port", 4000}}, "(or enter for 10.1.1.1): Input server port (or enter for 4000): ",
       "10.1.1.1", 4000},
      {{{"ip", ""}, {"port", 0}}, "(or enter for 127.0.0.1): Input server port (or enter for 3000): ", "127.0.0.1",
       "3000"},
      {{{"ip", nullptr}, {"port", ""}}, "(or enter for 127.0.0.1): Input server port (or enter for 3000): ",
       "127.0.0.1", "3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection.dump());
    SETTINGS.replace({{"server", {{"connection", c.connection}, {"logging", {{"level", "INFO"}}}}}});
    EXPECT_NE(std::string::npos, run("\n\nn\n").find(c.offered));
    EXPECT_EQ(json({{"ip", c.kept_ip}, {"port", c.kept_port}}), saved_connection());
    EXPECT_EQ("INFO", saved_settings()["server"]["logging"]["level"]) << "other settings stay";
  }
}

TEST_F(QuickSetupTest, InvalidServerAnswersAreAskedAgain) {
  const struct {
    const char* input;
    const char* asked_again;  // "" when the first answer is taken
    json ip, port;
  } cases[] = {
      {"host.example\n10.0.0.1\n\nn\n", "host.example is incorrect. Input valid server IP (or enter for 127.0.0.1): ",
       "10.0.0.1", "3000"},
      {"1.2.3.256\n\n\nn\n", "1.2.3.256 is incorrect. Input valid server IP (or enter for 127.0.0.1): ",
       "127.0.0.1", "3000"},
      {"fe80::1%eth0\n::1\n\nn\n", "fe80::1%eth0 is incorrect.", "::1", "3000"},
      {"::1\n\nn\n", "", "::1", "3000"},
      {"\n-1\n0\nn\n", "-1 is incorrect. Input valid server port (or enter for 3000): ", "127.0.0.1", "0"},
      {"\n30 00\n\nn\n", "30 00 is incorrect. Input valid server port (or enter for 3000): ", "127.0.0.1", "3000"},
      {"\n3000.5\n+3000\n5000\nn\n", "+3000 is incorrect.", "127.0.0.1", "5000"},
      // Beyond the TCP range: stored, it would fail every later start.
      {"\n70000\n65535\nn\n", "70000 is incorrect. Input valid server port (or enter for 3000): ", "127.0.0.1",
       "65535"},
      {"\n65536\n99999999999999999999\n\nn\n", "99999999999999999999 is incorrect.", "127.0.0.1", "3000"},
      {"\n0004000\nn\n", "", "127.0.0.1", "0004000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    SETTINGS.replace(json::object());
    const std::string out = run(c.input);
    if (*c.asked_again) EXPECT_NE(std::string::npos, out.find(c.asked_again)) << out;
    else EXPECT_EQ(std::string::npos, out.find("incorrect")) << out;
    EXPECT_EQ(json({{"ip", c.ip}, {"port", c.port}}), saved_connection());
  }
}

TEST_F(QuickSetupTest, YesNoQuestionRepeatsUntilLowerCaseYOrN) {
  const std::string out = run("\n\nY\nyes\n\nN\nn\n");
  EXPECT_EQ(5, count(out, "Add handheld connection? (y/n): "));
  EXPECT_EQ(std::string::npos, out.find("Input handheld IP"));
}

TEST_F(QuickSetupTest, HandheldIsAddedUnderUnboundIdWithTheTableCreatedAndWoken) {
  HandheldListener handheld(HandheldListener::Part::answer);
  const std::string port = std::to_string(handheld.port());
  const std::string out = run("\n\ny\nbad\n127.0.0.1\nx\n" + port + "\n");
  EXPECT_NE(std::string::npos, out.find("bad is incorrect. Input valid handheld IP: "));
  EXPECT_NE(std::string::npos, out.find("x is incorrect. Input valid handheld port: "));

  const json table = saved_settings()["equipment"]["handhelds"];
  ASSERT_EQ(1u, table.size());
  const std::string key = table.begin().key();
  EXPECT_EQ(20u, key.size());
  EXPECT_EQ(0u, key.rfind("unbound-", 0));
  EXPECT_EQ(json({{"ip", "127.0.0.1"}, {"port", handheld.port()}}), table[key]) << "port stored as a number";
  EXPECT_EQ(R"({"command": "connect", "address": "ws://127.0.0.1:3000", "channel": "tsd"})"
            "\n",
            handheld.request());
  // The wake-up logs its answer on a thread of its own after the listener
  // has the request: the test's logger must outlive that last line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (test::read_file(dir_ / "logs" / "setup.log").find("Connection request sent to") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// An address the add would refuse is asked for again, as an invalid one is.
TEST_F(QuickSetupTest, HandheldIpOutsideTheWakeUpRangesIsAskedAgain) {
  SETTINGS.replace({{"server", {{"handhelds", {{"allow", {"10.0.0.0/8"}}}}}}});
  const std::string out = run("\n\ny\n127.0.0.1\n10.1.2.3\n\n");
  EXPECT_NE(std::string::npos, out.find("127.0.0.1 is incorrect. Input valid handheld IP: ")) << out;
  EXPECT_EQ(std::string::npos, out.find("10.1.2.3 is incorrect")) << out;
  EXPECT_FALSE(saved_settings().contains("equipment"));
}

TEST_F(QuickSetupTest, EmptyHandheldAnswersEndWithoutAdding) {
  const struct {
    const char* input;
    const char* last_question;
  } cases[] = {
      {"\n\ny\n\n5000\n", "Input handheld port: "},
      {"\n\ny\n127.0.0.1\n\n", "Input handheld port: "},
      {"\n\ny\nbad\n\n", "bad is incorrect. Input valid handheld IP: "},
      {"\n\ny\n127.0.0.1\n-5\n\n", "-5 is incorrect. Input valid handheld port: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    SETTINGS.replace(json::object());
    const std::string out = run(c.input);
    EXPECT_EQ(out.size() - std::string(c.last_question).size(), out.rfind(c.last_question)) << out;
    EXPECT_FALSE(saved_settings().contains("equipment"));
  }
}

TEST_F(QuickSetupTest, EndOfInputIsReportedAndKeepsWhatWasSaved) {
  const struct {
    const char* input;
    bool inited_saved;
  } cases[] = {{"", false}, {"10.0.0.1\n", false}, {"\n\n", true}, {"\n\ny\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove(dir_ / "state.json");
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_THROW(quick_setup(in, out, wakeups_), SetupInputEnded);
    EXPECT_NE(std::string::npos, out.str().find("Console input ended before the setup was finished"));
    EXPECT_EQ(c.inited_saved, fs::exists(dir_ / "state.json"));
  }
}

TEST_F(QuickSetupTest, StructureFixUpFillsOnlyWhatIsMissingOrEmpty) {
  const json empty_connection = {{"ip", ""}, {"port", ""}};
  const struct {
    json settings;
    json server;
  } cases[] = {
      {json::object(), {{"connection", empty_connection}}},
      {{{"server", json::object()}}, {{"connection", empty_connection}}},
      {{{"server", {{"logging", {{"file", "a.log"}}}}}}, {{"logging", {{"file", "a.log"}}}, {"connection", empty_connection}}},
      {{{"server", {{"connection", json::object()}}}}, {{"connection", empty_connection}}},
      {{{"server", {{"connection", {{"port", 1}}}}}}, {{"connection", {{"port", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    SETTINGS.replace(c.settings);
    check_struct();
    EXPECT_EQ(c.server, (*SETTINGS)["server"]);
  }
}

TEST_F(QuickSetupTest, DirectoryStepMovesToTheBaseDirectoryAndMakesLogAndBackup) {
  fs::current_path(fs::temp_directory_path());
  check_dirs();
  EXPECT_EQ(fs::canonical(dir_.path()), fs::canonical(fs::current_path()));
  EXPECT_TRUE(fs::is_directory(dir_ / "log"));
  EXPECT_TRUE(fs::is_directory(dir_ / "backup"));
  check_dirs();  // a second start finds them in place

  fs::remove(dir_ / "backup");
  test::write_file(dir_ / "backup", "not a folder");
  EXPECT_THROW(check_dirs(), fs::filesystem_error);
}

}  // namespace
}  // namespace hs
