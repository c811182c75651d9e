// The one live-server fixture: the real server executable, set up before,
// in a temporary folder on a free port of 127.0.0.1. start_server() returns
// once it listens; at the end of the test it is stopped with SIGTERM, and
// a failed test shows how it ended and the tail of its console output.
#pragma once

#include "core/json_text.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace hs::test {

class LiveServer : public ::testing::Test {
 protected:
  // Writes settings.json (test_settings on the port, `extra` merged in)
  // and state.json, and starts the server; fails the test when it never
  // saves its state.
  void start_server(const json& extra = json::object(),
                    std::optional<std::pair<unsigned long, unsigned long>> descriptor_limit = {});
  void TearDown() override;

  // Set by fixtures whose tests expect the server to end on SIGTERM with
  // its status 15 once the test is done.
  bool expect_clean_stop_ = false;
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace hs::test
