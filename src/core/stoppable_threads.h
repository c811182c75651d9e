// Threads that the run waits for at its end: each task runs on a thread of
// its own and is handed the group's stop descriptor, which becomes readable
// once stop() is called, so that a task waiting on sockets (poll) can end
// at once rather than at its own time-out; how the tasks ended is counted
// (for the metrics page). The entry point owns the group
// (the handhelds' wake-up attempts run in it) and stops it before the
// process ends. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hs {

class StoppableThreads {
 public:
  StoppableThreads();
  // stop()
  ~StoppableThreads();
  StoppableThreads(const StoppableThreads&) = delete;
  StoppableThreads& operator=(const StoppableThreads&) = delete;

  // Runs `task(stop_fd)` on a thread of its own; it returns whether it did
  // what it was for. A failure that escapes it is logged with `name` and
  // counts as failed. Once stopped, nothing more is started (false).
  bool start(std::string name, std::function<bool(int stop_fd)> task);
  // Waits for every task started so far.
  void join();
  // Makes the stop descriptor readable, then waits for every task.
  void stop();
  // Tasks not yet ended.
  std::size_t running() const;
  // Tasks ended since the group was made, by how they ended.
  struct Outcomes {
    std::uint64_t done = 0;
    std::uint64_t failed = 0;
  };
  Outcomes outcomes() const;

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Joins the runs that have ended (mutex_ held).
  void reap_locked();

  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;  // over the two below
  std::vector<Run> runs_;
  bool stopped_ = false;
  // Written by the tasks' own threads as they end.
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> failed_{0};
};

}  // namespace hs
