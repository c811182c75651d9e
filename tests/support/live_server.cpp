#include "support/live_server.h"

#include <signal.h>

#include <iostream>

namespace hs::test {

namespace {
constexpr std::size_t FAILURE_OUTPUT_TAIL = 6000;
}

void LiveServer::start_server(const json& extra, std::optional<std::pair<unsigned long, unsigned long>> descriptor_limit) {
  port_ = free_port();
  write_server_files(dir_.path(), test_settings(port_, extra));
  server_ = std::make_unique<ServerProcess>(dir_.path());
  if (descriptor_limit) server_->limit_descriptors(descriptor_limit->first, descriptor_limit->second);
  server_->start();
  // The listener opens just after start-up saves its state: a client that
  // connected on "Saved file" could find nothing there yet.
  ASSERT_TRUE(server_->wait_for_output("Listening on ")) << server_->output();
}

void LiveServer::TearDown() {
  if (!server_) return;
  if (HasFailure()) {
    std::string out = server_->output();
    if (auto status = server_->wait_exit(std::chrono::milliseconds(100))) std::cerr << "server exited with " << *status << "\n";
    std::cerr << "--- server output (tail) ---\n"
              << out.substr(out.size() > FAILURE_OUTPUT_TAIL ? out.size() - FAILURE_OUTPUT_TAIL : 0) << "\n";
  }
  server_->signal(SIGTERM);
  std::optional<int> status = server_->wait_exit();
  if (expect_clean_stop_) {
    EXPECT_EQ(15, status);
  }
}

}  // namespace hs::test
