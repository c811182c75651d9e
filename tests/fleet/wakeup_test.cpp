#include "fleet/wakeup.h"

#include "core/settings.h"
#include "core/log.h"
#include "support/handheld_listener.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using test::HandheldListener;
using Part = HandheldListener::Part;

class WakeupTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.emplace(dir_.path(), "fleet.log"); }
  void TearDown() override {
    wakeups_.stop();
    log_.reset();
  }

  std::string log_text() const { return log_->text(); }
  void expect_logged(const std::string& line) const {
    EXPECT_NE(log_text().find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << log_text();
  }

  static json entry(const json& members) { return members; }
  static json local_entry(unsigned short port, const json& extra = json::object()) {
    json e = {{"ip", "127.0.0.1"}, {"port", port}};
    e.update(extra);
    return e;
  }

  const json request_ = wakeup_request(json{{"server", {{"connection", {{"ip", "127.0.0.1"}, {"port", 3000}}}}}});
  // Short waits keep a silent handheld from stalling the test.
  const WakeupLimits quick_{std::chrono::milliseconds(2000), std::chrono::milliseconds(300),
                            std::chrono::milliseconds(2000), 1};
  test::TempDir dir_;
  std::optional<test::CapturedLog> log_;
  StoppableThreads wakeups_;
};

TEST_F(WakeupTest, RequestAddressComesFromServerConnectionInItsTextForm) {
  const struct {
    json settings;
    const char* address;
  } cases[] = {
      {json::object(), "ws://:4000"},
      {{{"server", {{"connection", {{"ip", ""}, {"port", 4000}}}}}}, "ws://:4000"},
      {{{"server", {{"connection", {{"ip", ""}, {"port", "4000"}}}}}}, "ws://:4000"},
      {{{"server", {{"connection", {{"ip", "10.0.0.5"}, {"port", "3000"}}}}}}, "ws://10.0.0.5:3000"},
      {{{"server", {{"connection", {{"ip", "10.0.0.5"}}}}}}, "ws://10.0.0.5:4000"},
      {{{"server", {{"connection", {{"ip", "10.0.0.5"}}}, {"tls", {{"handhelds", true}}}}}}, "wss://10.0.0.5:4000"},
      {{{"server", {{"connection", {{"ip", "10.0.0.5"}}}, {"tls", {{"handhelds", false}}}}}}, "ws://10.0.0.5:4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    EXPECT_EQ(json({{"command", "connect"}, {"address", c.address}, {"channel", "tsd"}}), wakeup_request(c.settings));
  }
}

TEST_F(WakeupTest, HandheldReceivesOneJsonLineAndItsAnswerIsLogged) {
  HandheldListener handheld(Part::answer, R"({"result": "ok", "name": "Терминал"})");
  EXPECT_TRUE(connect_handheld(local_entry(handheld.port(), {{"deviceId", "dev-1"}}), request_, quick_));

  EXPECT_EQ(R"({"command": "connect", "address": "ws://127.0.0.1:3000", "channel": "tsd"})"
            "\n",
            handheld.request());
  expect_logged("Connecting to device dev-1 127.0.0.1:" + std::to_string(handheld.port()));
  expect_logged(
      R"(Connection request sent to 127.0.0.1: {"command": "connect", "address": "ws://127.0.0.1:3000", )"
      R"("channel": "tsd"} Answer: {"result": "ok", "name": "\u0422\u0435\u0440\u043c\u0438\u043d\u0430\u043b"})");
}

TEST_F(WakeupTest, AnswerMissingOrUnreadableInOneReceiveEndsInConnectionError) {
  const std::string long_answer = R"({"pad": ")" + std::string(1100, 'x') + R"("})";
  const struct {
    const char* what;
    Part part;
    std::string reply, rest;
    json extra;  // a device id names the entry instead of its ip
  } cases[] = {
      {"closes without answering", Part::close_silently, "", "", json::object()},
      {"never answers", Part::stay_silent, "", "", {{"deviceId", "dev-silent"}}},
      {"answer in two pieces", Part::answer_after_hang_up, R"({"result": )", R"("ok"})", {{"deviceId", "dev-2"}}},
      {"answer over 1024 bytes", Part::answer, long_answer, "", json::object()},
      {"answer not JSON", Part::answer, "OK\n", "", json::object()},
      {"answer not UTF-8", Part::answer, "\"\xff\xfe\"", "", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandheldListener handheld(c.part, c.reply, c.rest);
    json handheld_entry = local_entry(handheld.port(), c.extra);
    EXPECT_FALSE(connect_handheld(handheld_entry, request_, quick_));
    EXPECT_FALSE(handheld.request().empty()) << "the request goes out all the same";
    const std::string name = c.extra.contains("deviceId") ? c.extra["deviceId"].get<std::string>() : "127.0.0.1";
    expect_logged("Connection error 127.0.0.1 / " + name + ": ");
    EXPECT_EQ(std::string::npos, log_text().find("Connection request sent"));
  }
}

TEST_F(WakeupTest, EntryThatCannotBeReachedEndsInConnectionError) {
  const struct {
    const char* what;
    json entry;
    std::string logged;
  } cases[] = {
      {"nothing listens", local_entry(test::closed_port()), "Connection error 127.0.0.1 / 127.0.0.1: "},
      {"port a text", {{"ip", "127.0.0.1"}, {"port", "4000"}, {"deviceId", "d1"}}, "Connection error 127.0.0.1 / d1: "},
      {"port out of range", {{"ip", "127.0.0.1"}, {"port", 70000}, {"deviceId", "d2"}}, "Connection error 127.0.0.1 / d2: "},
      {"no ip", {{"port", 4000}, {"deviceId", "d3"}}, "Не указан IP для устройства d3, подключение невозможно."},
      {"empty ip", {{"ip", ""}, {"deviceId", "d4"}}, "Не указан IP для устройства d4, подключение невозможно."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(connect_handheld(c.entry, request_, quick_));
    expect_logged(c.logged);
  }
  EXPECT_EQ(std::string::npos, log_text().find("Connecting to device d3"));
}

TEST_F(WakeupTest, EntryWithoutPortIsContactedOnPort4000) {
  std::unique_ptr<HandheldListener> handheld;
  try {
    handheld = std::make_unique<HandheldListener>(Part::answer, "{}", "", 4000);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  connect_handheld({{"ip", "127.0.0.1"}}, request_, quick_);
  EXPECT_FALSE(handheld->request().empty());
  expect_logged("Connecting to device 127.0.0.1 127.0.0.1:4000");
  expect_logged("Connection request sent to 127.0.0.1: ");
}

TEST_F(WakeupTest, StartupPassWakesEveryEntryThatIsNotBlocked) {
  test::SilentPort blocked_true, blocked_one;
  HandheldListener not_blocked(Part::answer), blocked_false(Part::answer), blocked_null(Part::answer),
      blocked_zero(Part::answer), blocked_empty(Part::answer);
  json settings = {{"server", {{"connection", {{"ip", "127.0.0.1"}, {"port", 3000}}}}}};
  settings["equipment"]["handhelds"] = {
      {"a", local_entry(blocked_true.port(), {{"blocked", true}})},
      {"b", local_entry(not_blocked.port())},
      {"c", local_entry(blocked_false.port(), {{"blocked", false}})},
      {"d", local_entry(blocked_null.port(), {{"blocked", nullptr}})},
      {"e", local_entry(blocked_one.port(), {{"blocked", 1}})},
      {"f", local_entry(blocked_zero.port(), {{"blocked", 0}})},
      {"g", local_entry(blocked_empty.port(), {{"blocked", ""}})},
  };
  wake_handhelds(wakeups_, settings, quick_);
  wakeups_.join();

  for (HandheldListener* h : {&not_blocked, &blocked_false, &blocked_null, &blocked_zero, &blocked_empty})
    EXPECT_NE(std::string::npos, h->request().find("ws://127.0.0.1:3000")) << "port " << h->port();
  EXPECT_FALSE(blocked_true.was_contacted());
  EXPECT_FALSE(blocked_one.was_contacted());
  // Each woken handheld answered: the group counts five sent, none failed.
  EXPECT_EQ(5u, wakeups_.outcomes().done);
  EXPECT_EQ(0u, wakeups_.outcomes().failed);
}

// With server.handhelds.allow set, entries outside it, and host names
// (which cannot be checked against it), are skipped with a line each.
TEST_F(WakeupTest, StartupPassSkipsEntriesOutsideTheWakeUpRanges) {
  test::SilentPort outside, named;
  json settings = {{"server", {{"connection", {{"ip", "127.0.0.1"}, {"port", 3000}}}, {"handhelds", {{"allow", {"127.0.0.2/32"}}}}}}};
  const unsigned short nobody = test::closed_port();
  settings["equipment"]["handhelds"] = {
      {"a", local_entry(outside.port(), {{"deviceId", "dev-a"}})},
      {"b", {{"ip", "localhost"}, {"port", named.port()}}},
      {"c", {{"ip", "127.0.0.2"}, {"port", nobody}}},
      {"d", {{"deviceId", "dev-d"}}},
  };
  wake_handhelds(wakeups_, settings, quick_);
  wakeups_.join();

  EXPECT_FALSE(outside.was_contacted());
  EXPECT_FALSE(named.was_contacted());
  expect_logged("Not waking dev-a at 127.0.0.1: the address is outside server.handhelds.allow");
  expect_logged("Not waking localhost at localhost: a host name cannot be checked against server.handhelds.allow");
  expect_logged("Connecting to device 127.0.0.2 127.0.0.2:" + std::to_string(nobody));
  expect_logged("Не указан IP для устройства dev-d, подключение невозможно.");
  // The two attempts made failed; the skipped entries are no attempt.
  EXPECT_EQ(0u, wakeups_.outcomes().done);
  EXPECT_EQ(2u, wakeups_.outcomes().failed);
}

// The start-up pass runs beside the event loop, which goes on changing and
// replacing the settings: the attempts read only the copies taken when they
// started, so the entries known then are woken, and no attempt touches the
// live record (a ThreadSanitizer build reports it if one does).
TEST_F(WakeupTest, StartupPassWorksOnItsCopiesWhileTheLoopChangesTheSettings) {
  HandheldListener first(Part::answer), second(Part::answer);
  SETTINGS.replace({{"server", {{"connection", {{"ip", "127.0.0.1"}, {"port", 3000}}}}}});
  (*SETTINGS)["equipment"]["handhelds"] = {{"a", local_entry(first.port())}, {"b", local_entry(second.port())}};
  wake_handhelds(wakeups_, *SETTINGS);
  for (int i = 0; i < 200; ++i) {
    json& table = (*SETTINGS)["equipment"]["handhelds"];
    if (!table.is_object()) table = json::object();
    table.erase("a");
    table["x" + std::to_string(i)] = local_entry(1, {{"blocked", true}});
    if (i % 50 == 49) SETTINGS.replace(json::object());  // a reload
  }
  wakeups_.join();
  EXPECT_NE(std::string::npos, first.request().find("ws://127.0.0.1:3000"));
  EXPECT_NE(std::string::npos, second.request().find("ws://127.0.0.1:3000"));
  SETTINGS.replace(json::object());
}

// The end of the run does not wait out a handheld that never answers: the
// attempt ends as soon as the wake-ups are stopped, and says why.
TEST_F(WakeupTest, StopCutsAnAttemptWaitingForAnAnswerShort) {
  HandheldListener silent(Part::stay_silent);
  wake_handheld(wakeups_, local_entry(silent.port(), {{"deviceId", "dev-s"}}), request_, WakeupLimits{});
  ASSERT_TRUE(test::wait_until([&] { return log_text().find("Connecting to device dev-s") != std::string::npos; }));
  const auto begun = std::chrono::steady_clock::now();
  wakeups_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_EQ(0u, wakeups_.running());
  expect_logged("Connection error 127.0.0.1 / dev-s: the server is stopping");
}

}  // namespace
}  // namespace hs
