// ThreadWithReturnValue: a thread whose join() hands back what its target
// returned. A daemon thread does not hold up the end of the process: the
// object may be dropped while the thread still runs. run_in_parts: one
// call's work spread over a few short-lived threads. Any thread.
#pragma once

#include "core/log.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace hs {

template <class R>
class ThreadWithReturnValue {
 public:
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  explicit ThreadWithReturnValue(std::function<R()> target, std::string name = {}, bool daemon = true)
      : state_(std::make_shared<State>()), target_(std::move(target)), name_(std::move(name)), daemon_(daemon) {}

  ThreadWithReturnValue(ThreadWithReturnValue&&) = default;
  ThreadWithReturnValue& operator=(ThreadWithReturnValue&&) = default;

  ~ThreadWithReturnValue() {
    if (!thread_.joinable()) return;
    if (daemon_) thread_.detach();
    else thread_.join();
  }

  void start() {
    thread_ = std::thread([state = state_, target = std::move(target_), name = name_] {
      try {
        if (target) {
          if constexpr (std::is_void_v<R>) {
            target();
          } else {
            R value = target();
            std::lock_guard lock(state->mutex);
            state->result = std::move(value);
          }
        }
      } catch (const std::exception& e) {
        std::cerr << "Exception in thread " << (name.empty() ? "unnamed" : name) << ": " << printable(e.what()) << std::endl;
      } catch (...) {
        std::cerr << "Exception in thread " << (name.empty() ? "unnamed" : name) << std::endl;
      }
      std::lock_guard lock(state->mutex);
      state->done = true;
    });
  }

  bool is_alive() const {
    if (!thread_.joinable()) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->done;
  }

  // Waits for the thread, then returns the target's result: empty when the
  // target failed (or returns nothing).
  std::optional<Result> join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mutex);
    return state_->result;
  }

  const std::string& name() const { return name_; }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Result> result;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::function<R()> target_;
  std::string name_;
  bool daemon_;
  std::thread thread_;
};

// Every thread started after this call gets a stack of 1 MB, not the
// system's 8 MB. The synchronisations start and end hundreds of
// short-lived threads; the C library keeps only a few stacks of the
// system's size for reuse, so most of them were mapped and protected
// afresh, and each such change of the address space held up every other
// thread's page faults. An instrumented build (its frames several times
// larger) keeps the system's. Called once, at the start, before any thread.
void start_threads_with_small_stacks();

// The most threads one call spreads its work over: past eight little more
// is gained, and the server shares the machine with the accounting side.
inline std::size_t parallel_parts_max() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Runs work(i) for every i in [0, parts): part 0 on the calling thread, each
// other part on a thread of its own; returns once all are done. A part whose
// thread cannot be started (a process limit) runs on the calling thread:
// slower, not different. `work` must not throw.
template <class Work>
void run_in_parts(std::size_t parts, Work work) {
  std::vector<std::jthread> threads;
  threads.reserve(parts > 1 ? parts - 1 : 0);
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      work(i);
    }
  }
  if (parts > 0) work(std::size_t{0});
}

}  // namespace hs
