// The worker pool that runs the heavy steps of exchanges (parsing a
// database-sized message, writing the pulled copy, the synchronisation,
// encoding the upload) off the event loop, and the admission that bounds
// how many of them run at once and how much memory they may hold. A step
// that does not fit waits its turn, first come first served; it never
// fails for want of room, and a step alone always runs, however large.
//
// Threads: StepAdmission, submit() and run_on_pool() belong to the
// event-loop thread (completions run there). The work handed over executes
// on a pool thread and must touch only what it owns or what guards itself
// (the logger, delivery, the synchronisation's shared records); its
// exception comes back to the loop.
#pragma once

#include "core/json_text.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <deque>

namespace hs {

// What the pool may run at once.
struct WorkerLimits {
  std::size_t threads = 2;    // pool threads
  std::size_t steps = 2;      // heavy steps (one per exchange at most) at once
  std::size_t bytes = 1 << 30;  // memory the running steps may hold, by their estimates
};

// Defaults of the settings server.workers.threads, .exchanges and
// .max_bytes: every core the process may run on (at least two), as many
// steps as threads, and half the physical memory.
std::size_t default_worker_threads();
std::size_t default_worker_bytes();

// The settings group server.workers ("threads", "exchanges", "max_bytes"),
// read once: each absent one takes its default above ("exchanges" as many
// as the threads). Throws std::runtime_error naming the key for a value
// that is not a whole number above 0.
WorkerLimits worker_limits(const json& settings);

// Counts running steps and their bytes; queues those that do not fit.
// Event-loop thread only.
class StepAdmission {
 public:
  explicit StepAdmission(WorkerLimits limits) : limits_(limits) {}

  // True when a step of `bytes` may run now (it is then counted as running).
  // A step never overtakes one that waits.
  bool try_admit(std::size_t bytes);
  // Queues a step; `go` is called from a later release() once it is
  // counted as running.
  void enqueue(std::size_t bytes, std::function<void()> go);
  // A running step has ended: its room goes to the waiting steps in order.
  void release(std::size_t bytes);

  std::size_t running() const { return running_; }
  std::size_t held() const { return held_; }
  std::size_t waiting() const { return waiters_.size(); }
  const WorkerLimits& limits() const { return limits_; }

 private:
  bool fits(std::size_t bytes) const;
  void admit_waiting();

  WorkerLimits limits_;
  std::size_t running_ = 0;
  std::size_t held_ = 0;
  struct Waiter {
    std::size_t bytes;
    std::function<void()> go;
  };
  std::deque<Waiter> waiters_;
};

class WorkerPool {
 public:
  // `loop`: the event loop's executor, where completions run.
  // `after_step`, when given, runs on the pool thread once a step's work
  // and what it held are gone: the executable hands its allocator's
  // per-thread leftovers back there (the libraries never link one).
  WorkerPool(WorkerLimits limits, boost::asio::any_io_executor loop, std::function<void()> after_step = nullptr);
  // Lets running work end (queued work that never started is dropped).
  ~WorkerPool();
  // The same, ahead of the destructor.
  void join();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Once there is room for a step estimated at `bytes`, runs `work` on a
  // pool thread, then `done` on the loop with what `work` threw (null when
  // it returned). Loop thread.
  void submit(std::size_t bytes, std::function<void()> work, std::function<void(std::exception_ptr)> done);

  const StepAdmission& admission() const { return admission_; }

 private:
  boost::asio::thread_pool pool_;
  boost::asio::any_io_executor loop_;
  StepAdmission admission_;
  std::function<void()> after_step_;
};

// submit() for a coroutine on the loop: waits for room, runs `work` on the
// pool, resumes on the loop once it is done; rethrows what `work` threw.
// Whatever `work` reads of the coroutine's frame stays alive: the frame
// waits for it, and at shutdown the pool is joined before the loop's
// coroutines go.
inline boost::asio::awaitable<void> run_on_pool(WorkerPool& pool, std::size_t bytes, std::function<void()> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer wake(executor, boost::asio::steady_timer::time_point::max());
  bool finished = false;
  std::exception_ptr failure;
  pool.submit(bytes, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    wake.cancel();
  });
  while (!finished) co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hs
