#include "server/instance_check.h"

#include "core/settings.h"
#include "core/log.h"
#include "support/server_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hs {
namespace {

using std::chrono::seconds;

TEST(InstanceVerdict, TruthTable) {
  const LocalTime now = *parse_state_time("2026-06-01 12:00:00");
  const struct {
    const char* name;
    int bind_error;
    json state;
    Verdict verdict;
  } cases[] = {
      {"bound", 0, {{"ran_ts", "2026-06-01 11:00:00"}}, Verdict::pass},
      {"never ran", EADDRINUSE, json::object(), Verdict::refuse_network},
      {"crashed, no stop ever", EADDRINUSE, {{"ran_ts", "2026-06-01 11:59:50"}}, Verdict::refuse_network},
      {"stopped 30 s ago", EADDRINUSE,
       {{"ran_ts", "2026-06-01 11:00:00"}, {"finished_ts", "2026-06-01 11:59:30.123456"}}, Verdict::pass_recent_stop},
      {"stopped 2 min ago", EADDRINUSE,
       {{"ran_ts", "2026-06-01 11:00:00"}, {"finished_ts", "2026-06-01 11:58:00"}}, Verdict::refuse_network},
      {"stopped 30 s ago, other error", EADDRNOTAVAIL,
       {{"ran_ts", "2026-06-01 11:00:00"}, {"finished_ts", "2026-06-01 11:59:30"}}, Verdict::refuse_network},
      {"crash after a clean stop", EADDRINUSE,
       {{"ran_ts", "2026-06-01 11:59:50"}, {"finished_ts", "2026-06-01 11:59:40"}}, Verdict::refuse_running},
      {"stop equal to start", EADDRINUSE,
       {{"ran_ts", "2026-06-01 11:59:50"}, {"finished_ts", "2026-06-01 11:59:50"}}, Verdict::refuse_running},
      {"stopped, never started", EADDRINUSE, {{"finished_ts", "2026-06-01 11:59:50"}}, Verdict::pass_recent_stop},
      {"bad stop time", EADDRINUSE, {{"ran_ts", "2026-06-01 11:00:00"}, {"finished_ts", "yesterday"}},
       Verdict::pass_bad_time},
      {"stop time not a text", EADDRINUSE, {{"finished_ts", 5}}, Verdict::pass_bad_time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verdict, instance_verdict(c.bind_error, c.state, now));
  }
}

int listen_on(unsigned short port) { return test::loopback_listener(port, 4); }

// Leaves a connection in TIME_WAIT on the port: the listening side closes
// first. Nothing listens afterwards.
void linger_on(unsigned short port) {
  int server = listen_on(port);
  ASSERT_GE(server, 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  int accepted = ::accept(server, nullptr, nullptr);
  ::close(accepted);
  ::close(server);
  char buf[1];
  (void)::read(client, buf, 1);
  ::close(client);
}

class InstanceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    STATE.replace({{"ran_ts", state_time_text(local_now() - seconds(600))},
                   {"finished_ts", state_time_text(local_now() - seconds(900))}});  // a crash after a clean stop
  }
};

TEST_F(InstanceCheckTest, LiveListenerIsRefusedAsAnotherInstance) {
  unsigned short port = test::free_port();
  int fd = listen_on(port);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(is_network_ok("127.0.0.1", port));
  std::string out = ::testing::internal::GetCapturedStdout();
  ::close(fd);
  EXPECT_NE(std::string::npos, out.find("Network error: [Errno 98] Address already in use ('127.0.0.1', " +
                                        std::to_string(port) + ")"))
      << out;
  EXPECT_NE(std::string::npos, out.find("Check if another instance is still running."));
}

TEST_F(InstanceCheckTest, LingeringConnectionsOfACrashedRunDoNotBlockTheStart) {
  unsigned short port = test::free_port();
  linger_on(port);
  ::testing::internal::CaptureStdout();
  bool ok = is_network_ok("127.0.0.1", port);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << out;
  EXPECT_EQ("", out);
}

TEST_F(InstanceCheckTest, FreePortPassesAndIpv6AddressIsRefused) {
  unsigned short port = test::free_port();
  EXPECT_TRUE(is_network_ok("127.0.0.1", port));
  EXPECT_TRUE(is_network_ok("", port));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(is_network_ok("::1", port));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Network error: ")) << out;
  EXPECT_NE(std::string::npos, out.find("('::1', " + std::to_string(port) + ")"));
}

}  // namespace
}  // namespace hs
