#include "core/stoppable_threads.h"

#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace hs {

StoppableThreads::StoppableThreads() {
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe for the threads' stop");
}

StoppableThreads::~StoppableThreads() {
  stop();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

bool StoppableThreads::start(std::string name, std::function<bool(int stop_fd)> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  reap_locked();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The group outlives every thread it started: stop() joins them all.
  std::thread thread([this, task = std::move(task), name = std::move(name), ended, fd = stop_pipe_[0]] {
    bool done = false;
    try {
      done = task(fd);
    } catch (const std::exception& e) {
      log_as(LogKind::error, "Exception in thread " + name + ":", std::string(e.what()));
    } catch (...) {
      log_as(LogKind::error, "Exception in thread " + name);
    }
    ++(done ? done_ : failed_);
    *ended = true;
  });
  runs_.push_back({std::move(thread), std::move(ended)});
  return true;
}

void StoppableThreads::reap_locked() {
  std::erase_if(runs_, [](Run& run) {
    if (!*run.ended) return false;
    run.thread.join();
    return true;
  });
}

void StoppableThreads::join() {
  std::vector<Run> runs;
  {
    std::lock_guard lock(mutex_);
    runs.swap(runs_);
  }
  for (Run& run : runs) run.thread.join();
}

void StoppableThreads::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      stopped_ = true;
      const char byte = 1;
      // The read end stays readable from now on: nobody reads it.
      [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &byte, 1);
    }
  }
  join();
}

std::size_t StoppableThreads::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Run& run : runs_) count += *run.ended ? 0 : 1;
  return count;
}

StoppableThreads::Outcomes StoppableThreads::outcomes() const { return {done_.load(), failed_.load()}; }

}  // namespace hs
