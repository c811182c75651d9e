// The wake-up group's threads: how their tasks ended is counted, a failure
// escaping a task counting as failed, and nothing starts once stopped.
#include "core/stoppable_threads.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace hs {
namespace {

TEST(StoppableThreads, CountsTasksByHowTheyEnded) {
  test::TempDir dir;
  test::CapturedLog log(dir);
  StoppableThreads group;
  const struct {
    const char* what;
    std::function<bool(int)> task;
  } cases[] = {
      {"did its work", [](int) { return true; }},
      {"did it again", [](int) { return true; }},
      {"said it failed", [](int) { return false; }},
      {"threw", [](int) -> bool { throw std::runtime_error("no route to host"); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(group.start(c.what, c.task));
  group.join();
  EXPECT_EQ(2u, group.outcomes().done);
  EXPECT_EQ(2u, group.outcomes().failed);
  EXPECT_TRUE(log.has("Exception in thread threw: no route to host")) << log.text();

  group.stop();
  EXPECT_FALSE(group.start("too late", [](int) { return true; }));
  EXPECT_EQ(2u, group.outcomes().done);
}

}  // namespace
}  // namespace hs
