// The worker pool that runs the heavy steps of exchanges (parsing a
// database-sized message, writing the pulled copy, the synchronisation,
// encoding the upload) off the event loop, and the admission that bounds
// how many of them run at once and how much memory they may hold. A step
// that does not fit waits its turn, first come first served; it never
// fails for want of room, and a step alone always runs, however large.
//
// Threads: StepAdmission and WorkerPool::run() belong to the event-loop
// thread (run() is awaited there and resumes there). The work handed to
// run() executes on a pool thread and must touch only what it owns or what
// guards itself (the logger, the orders writer, the synchronisation's
// shared records); its exception comes back to the awaiting coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <list>

namespace hs {

// What the pool may run at once.
struct WorkerLimits {
  std::size_t threads = 2;    // pool threads
  std::size_t steps = 2;      // heavy steps (one per exchange at most) at once
  std::size_t bytes = 1 << 30;  // memory the running steps may hold, by their estimates
};

// Defaults of the settings server.workers.threads, .exchanges and
// .max_bytes: every core (at least two), as many steps as threads, and half
// the physical memory.
std::size_t default_worker_threads();
std::size_t default_worker_bytes();

// Counts running steps and their bytes; queues those that do not fit.
// Event-loop thread only.
class StepAdmission {
 public:
  explicit StepAdmission(WorkerLimits limits) : limits_(limits) {}

  struct Waiter {
    std::size_t bytes;
    std::function<void()> go;
  };
  using Ticket = std::list<Waiter>::iterator;

  // True when a step of `bytes` may run now (it is then counted as running).
  // A step never overtakes one that waits.
  bool try_admit(std::size_t bytes);
  // Queues a step; `go` is called from a later release() once it is
  // counted as running.
  Ticket enqueue(std::size_t bytes, std::function<void()> go);
  // A queued step that will not run after all (its waiter went away).
  void cancel(Ticket ticket);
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
  std::list<Waiter> waiters_;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerLimits limits);
  // Lets running work end (queued work that never started is dropped).
  ~WorkerPool();
  // The same, ahead of the destructor.
  void join();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for room for a step estimated at `bytes`, runs `work` on a pool
  // thread and resumes the caller on its own executor once it is done;
  // rethrows what `work` threw.
  boost::asio::awaitable<void> run(std::size_t bytes, std::function<void()> work);

  const StepAdmission& admission() const { return admission_; }

 private:
  boost::asio::thread_pool pool_;
  StepAdmission admission_;
};

}  // namespace hs
