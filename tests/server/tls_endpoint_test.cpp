// TLS beside plain connections on the port, against the real executable,
// with the tests' own C++ client (the one the benchmarks drive over TLS):
// both kinds served at once, and the client's check of the certificate.
#include "server/ws_server.h"

#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <string>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::ClientTls;
using test::WsClient;

class TlsEndpoint : public test::LiveServer {
 protected:
  TlsEndpoint() { expect_clean_stop_ = true; }
  void SetUp() override {
    tls_ = test::make_certificate(dir_.path());
    start_server({{"server", {{"tls", tls_}}}});
  }
  ClientTls client_tls() const { return {tls_["certificate"].get<std::string>()}; }
  json tls_;
};

TEST_F(TlsEndpoint, HandheldExchangeOverTlsBesideAPlainOne) {
  const std::string db = test::handheld_db_bytes(dir_.path(), "--goods 50 --closed-docs 2 --lines 2 --seed 4");
  WsClient manager(port_, "/api", 10s, {}, client_tls());
  test::HandheldSim secure(port_, "hh-tls", client_tls());
  test::HandheldSim plain(port_, "hh-plain");
  for (test::HandheldSim* sim : {&secure, &plain}) {
    sim->files["DataBase.db"] = db;
    EXPECT_TRUE(sim->run_exchange()) << sim->last_error();
  }
  EXPECT_EQ(plain.command_names(), secure.command_names());
  EXPECT_EQ("status", manager.read_until_action("status")["action"]);
}

TEST_F(TlsEndpoint, ClientRefusesACertificateItDoesNotTrust) {
  test::TempDir other;
  const json stranger = test::make_certificate(other.path());
  EXPECT_THROW(WsClient(port_, "/api", 10s, {}, ClientTls{stranger["certificate"].get<std::string>()}),
               std::runtime_error);
  WsClient trusted(port_, "/api", 10s, {}, client_tls());
  EXPECT_EQ("status", trusted.read_until_action("status")["action"]);
}

}  // namespace
}  // namespace hs
