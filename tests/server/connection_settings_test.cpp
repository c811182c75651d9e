// server.connection read into its record: what is absent takes the
// record's own defaults, what is set is taken in its forms, and a value
// that cannot be used is refused with the key's name.
#include "server/connection_settings.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using namespace std::chrono_literals;

ConnectionSettings read(const json& connection) { return connection_settings({{"server", {{"connection", connection}}}}); }

TEST(ConnectionSettingsRecord, AbsentKeysTakeTheDefaultsAndSetOnesTheirForms) {
  const ConnectionSettings defaults = connection_settings(json::object());
  EXPECT_EQ("", defaults.address);
  EXPECT_EQ(SERVER_DEFAULT_PORT, defaults.port);
  EXPECT_EQ(std::chrono::milliseconds(std::chrono::seconds(SERVER_DEFAULT_TIMEOUT)), defaults.ping_timeout);
  EXPECT_EQ(WS_MAX_QUEUED_BYTES_DEFAULT, defaults.max_queued_bytes);
  EXPECT_EQ(WS_MAX_INCOMING_BYTES_DEFAULT, defaults.max_incoming_bytes);
  EXPECT_EQ(std::chrono::milliseconds(std::chrono::seconds(WS_HANDSHAKE_TIMEOUT_DEFAULT)), defaults.handshake_timeout);

  EXPECT_EQ("", read({{"ip", nullptr}}).address);
  EXPECT_EQ("10.0.0.2", read({{"ip", "10.0.0.2"}}).address);
  EXPECT_EQ(4001, read({{"port", "4001"}}).port);
  EXPECT_EQ(0, read({{"port", 0}}).port);
  EXPECT_EQ(1500ms, read({{"timeout", 1.5}}).ping_timeout);
  EXPECT_FALSE(read({{"timeout", nullptr}}).ping_timeout.has_value()) << "null: no limit";
  EXPECT_EQ(1000u, read({{"max_queued_bytes", 1000}}).max_queued_bytes);
  EXPECT_EQ(2000u, read({{"max_incoming_bytes", 2000}}).max_incoming_bytes);
  EXPECT_EQ(500ms, read({{"handshake_timeout", 0.5}}).handshake_timeout);
}

TEST(ConnectionSettingsRecord, UnusableValuesAreRefusedByName) {
  const struct {
    json connection;
    const char* message;
  } cases[] = {
      {{{"ip", 5}}, "server.connection.ip must be a text"},
      {{{"port", 70000}}, "server.connection.port must be a whole number from 0 to 65535"},
      {{{"port", "x"}}, "server.connection.port must be a whole number from 0 to 65535"},
      {{{"port", 40.5}}, "server.connection.port must be a whole number from 0 to 65535"},
      {{{"timeout", "10"}}, "server.connection.timeout must be a number of seconds"},
      {{{"timeout", -1}}, "server.connection.timeout must be a number of seconds"},
      {{{"handshake_timeout", 0}}, "server.connection.handshake_timeout must be a number of seconds above 0"},
      {{{"handshake_timeout", nullptr}}, "server.connection.handshake_timeout must be a number of seconds above 0"},
      {{{"handshake_timeout", "30"}}, "server.connection.handshake_timeout must be a number of seconds above 0"},
      {{{"max_queued_bytes", 0}}, "server.connection.max_queued_bytes must be a whole number of bytes above 0"},
      {{{"max_incoming_bytes", "1"}}, "server.connection.max_incoming_bytes must be a whole number of bytes above 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection.dump());
    try {
      read(c.connection);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
    }
  }
}

}  // namespace
}  // namespace hs
