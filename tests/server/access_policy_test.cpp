#include "server/access.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using Outcome = AccessDecision::Outcome;
constexpr const char* TOKEN = "s3cret-Tok";

AccessPolicy policy(const json& api) { return AccessPolicy::from_settings({{"server", {{"api", api}}}}); }

TEST(AccessPolicy, GuardsHttpRequestsAndTheManagementPathOnly) {
  const struct {
    const char* target;
    bool upgrade, guarded;
  } cases[] = {{"/api", true, true},      {"/api?token=x", true, true}, {"/api?", true, true},
               {"/api/", true, false},    {"/api/x", true, false},      {"/apix", true, false},
               {"/tsd/dev-1", true, false}, {"/", false, true},         {"/tsd/dev-1", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.guarded, AccessPolicy::guards(c.target, c.upgrade));
  }
}

TEST(AccessPolicy, AddressThenTokenDecideAndTheTokenLeavesTheTarget) {
  AccessPolicy both = policy({{"allow", {"10.0.0.0/8", "127.0.0.1"}}, {"token", TOKEN}});
  const std::string t = TOKEN;
  const struct {
    const char* peer;
    std::string target, authorization;
    Outcome outcome;
    const char* passed_on;
  } cases[] = {
      {"127.0.0.1", "/api?token=" + t, "", Outcome::allowed, "/api"},
      {"::ffff:10.9.8.7", "/api?token=" + t, "", Outcome::allowed, "/api"},
      {"127.0.0.1", "/api?a=1&token=" + t + "&b=2", "", Outcome::allowed, "/api?a=1&b=2"},
      {"127.0.0.1", "/api?token=" + t + "&token=other", "", Outcome::allowed, "/api"},
      {"127.0.0.1", "/api?%74oken=" + t, "", Outcome::allowed, "/api"},
      {"127.0.0.1", "/api", "Bearer " + t, Outcome::allowed, "/api"},
      {"127.0.0.1", "/api?", "BEARER " + t, Outcome::allowed, "/api?"},
      {"127.0.0.1", "/api", "", Outcome::token_refused, "/api"},
      {"127.0.0.1", "/api?token=s3cret", "", Outcome::token_refused, "/api"},
      {"127.0.0.1", "/api?token=" + t + "-", "", Outcome::token_refused, "/api"},
      {"127.0.0.1", "/api", "Bearer", Outcome::token_refused, "/api"},
      {"127.0.0.1", "/api", "Bearer" + t, Outcome::token_refused, "/api"},
      {"127.0.0.1", "/api?token=" + t + "&x=%zz", "", Outcome::token_refused, "/api"},
      {"192.168.1.5", "/api?token=" + t, "", Outcome::address_refused, "/api"},
      {"", "/api", "Bearer " + t, Outcome::address_refused, "/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.target + " " + c.authorization);
    AccessDecision decision = both.check(c.peer, c.target, c.authorization);
    EXPECT_EQ(c.outcome, decision.outcome);
    EXPECT_EQ(c.passed_on, decision.target);
  }
  // Without a token the query is not the server's to touch.
  AccessPolicy open;
  EXPECT_EQ("/api?token=" + t, open.check("1.2.3.4", "/api?token=" + t, "").target);
  EXPECT_TRUE(open.check("1.2.3.4", "/api", "").allowed());
}

TEST(AccessPolicy, RefusalsAreLoggedOncePerAddressWithoutTheToken) {
  test::TempDir dir;
  test::CapturedLog log(dir);
  AccessPolicy guarded = policy({{"allow", {"127.0.0.1"}}, {"token", TOKEN}});
  for (int i = 0; i < 3; ++i) guarded.check("10.0.0.1", "/api?token=wrong-" + std::string(TOKEN), "");
  guarded.check("10.0.0.2", "/", "");
  guarded.check("127.0.0.1", std::string("/api?token=bad-") + TOKEN, "");
  const std::string text = log.text();
  EXPECT_EQ(1u, [&] {
    std::size_t n = 0;
    for (auto at = text.find("10.0.0.1"); at != std::string::npos; at = text.find("10.0.0.1", at + 1)) ++n;
    return n;
  }()) << text;
  EXPECT_NE(std::string::npos, text.find("Access refused to 10.0.0.1 on /api: the address is not in server.api.allow"));
  EXPECT_NE(std::string::npos, text.find("Access refused to 10.0.0.2 on /: the address is not in server.api.allow"));
  EXPECT_NE(std::string::npos, text.find("Access refused to 127.0.0.1 on /api: wrong token (server.api.token)"));
  EXPECT_EQ(std::string::npos, text.find(TOKEN)) << text;
}

TEST(AccessPolicy, DescribeSaysWhatIsSetButNeverTheToken) {
  EXPECT_EQ(json({{"server.api.allow", nullptr}, {"server.api.token", false}, {"server.handhelds.allow", nullptr}}),
            AccessPolicy().describe());
  const AccessPolicy set = AccessPolicy::from_settings(
      {{"server", {{"api", {{"allow", {"127.0.0.1"}}, {"token", TOKEN}}}, {"handhelds", {{"allow", json::array()}}}}}});
  EXPECT_EQ(json({{"server.api.allow", {"127.0.0.1"}}, {"server.api.token", true}, {"server.handhelds.allow", json::array()}}),
            set.describe());
  EXPECT_EQ(std::string::npos, set.describe().dump().find(TOKEN));
  EXPECT_EQ(std::string::npos, set.recommendation().find("Recommended"));
  EXPECT_NE(std::string::npos, AccessPolicy().recommendation().find("Recommended"));
}

}  // namespace
}  // namespace hs
