#include "core/thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace hs {
namespace {

TEST(RunInParts, EveryPartRunsOnceAndPartZeroOnTheCallingThread) {
  for (std::size_t parts : {0, 1, 5}) {
    SCOPED_TRACE(parts);
    std::vector<std::atomic<int>> runs(parts);
    std::thread::id part_zero;
    run_in_parts(parts, [&](std::size_t i) {
      ++runs[i];
      if (i == 0) part_zero = std::this_thread::get_id();
    });
    for (const auto& n : runs) EXPECT_EQ(1, n.load());
    if (parts > 0) {
      EXPECT_EQ(std::this_thread::get_id(), part_zero);
    }
  }
}

TEST(ThreadWithReturnValue, JoinReturnsTheTargetsResult) {
  ThreadWithReturnValue<int> thread([] { return 42; }, "answer");
  thread.start();
  EXPECT_EQ(42, thread.join());
  EXPECT_FALSE(thread.is_alive());
}

TEST(ThreadWithReturnValue, FailedTargetGivesAnEmptyResult) {
  ThreadWithReturnValue<std::string> thread([]() -> std::string { throw std::runtime_error("boom"); });
  ::testing::internal::CaptureStderr();
  thread.start();
  EXPECT_FALSE(thread.join().has_value());
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("boom"));
}

TEST(ThreadWithReturnValue, DaemonThreadOutlivesItsObject) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    ThreadWithReturnValue<void> thread([release, finished] {
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *finished = true;
    });
    thread.start();
    EXPECT_TRUE(thread.is_alive());
  }  // dropped while running: must not block or terminate
  *release = true;
  EXPECT_TRUE(test::wait_until([&] { return finished->load(); }, std::chrono::seconds(2), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace hs
