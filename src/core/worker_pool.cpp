#include "core/worker_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace hs {

namespace net = boost::asio;

std::size_t default_worker_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

std::size_t default_worker_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::size_t(1) << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 2;
}

bool StepAdmission::fits(std::size_t bytes) const {
  // Alone, a step runs whatever its size: waiting would never make room.
  if (running_ == 0) return true;
  return running_ < limits_.steps && held_ + bytes <= limits_.bytes;
}

bool StepAdmission::try_admit(std::size_t bytes) {
  if (!waiters_.empty() || !fits(bytes)) return false;
  ++running_;
  held_ += bytes;
  return true;
}

StepAdmission::Ticket StepAdmission::enqueue(std::size_t bytes, std::function<void()> go) {
  return waiters_.insert(waiters_.end(), Waiter{bytes, std::move(go)});
}

void StepAdmission::cancel(Ticket ticket) {
  const bool first = ticket == waiters_.begin();
  waiters_.erase(ticket);
  // The first in line may have held back others that fit.
  if (first) admit_waiting();
}

void StepAdmission::release(std::size_t bytes) {
  --running_;
  held_ -= std::min(held_, bytes);
  admit_waiting();
}

void StepAdmission::admit_waiting() {
  while (!waiters_.empty() && fits(waiters_.front().bytes)) {
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    ++running_;
    held_ += next.bytes;
    next.go();
  }
}

WorkerPool::WorkerPool(WorkerLimits limits)
    : pool_(std::max<std::size_t>(1, limits.threads)), admission_(limits) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  pool_.stop();
  pool_.join();
}

namespace {

// The step's share of the admission, given back on every way out.
class Admitted {
 public:
  Admitted(StepAdmission& admission, std::size_t bytes) : admission_(admission), bytes_(bytes) {}
  ~Admitted() { admission_.release(bytes_); }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

 private:
  StepAdmission& admission_;
  std::size_t bytes_;
};

// A place in the queue, left when the waiting coroutine goes before its turn.
class Queued {
 public:
  Queued(StepAdmission& admission, StepAdmission::Ticket ticket) : admission_(admission), ticket_(ticket) {}
  ~Queued() {
    if (!admitted) admission_.cancel(ticket_);
  }
  Queued(const Queued&) = delete;
  Queued& operator=(const Queued&) = delete;
  bool admitted = false;

 private:
  StepAdmission& admission_;
  StepAdmission::Ticket ticket_;
};

}  // namespace

net::awaitable<void> WorkerPool::run(std::size_t bytes, std::function<void()> work) {
  auto executor = co_await net::this_coro::executor;
  if (!admission_.try_admit(bytes)) {
    net::steady_timer turn(executor, net::steady_timer::time_point::max());
    bool* admitted = nullptr;
    Queued queued(admission_, admission_.enqueue(bytes, [&turn, &admitted] {
      *admitted = true;
      turn.cancel();
    }));
    admitted = &queued.admitted;
    while (!queued.admitted) co_await turn.async_wait(net::as_tuple(net::use_awaitable));
  }
  Admitted admitted(admission_, bytes);
  // The work posts its end back to the loop, where the wait ends; the
  // coroutine never runs on a pool thread.
  net::steady_timer done(executor, net::steady_timer::time_point::max());
  bool finished = false;
  std::exception_ptr failure;
  net::post(pool_, [&work, &failure, &finished, &done, executor] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    net::post(executor, [&finished, &done] {
      finished = true;
      done.cancel();
    });
  });
  while (!finished) co_await done.async_wait(net::as_tuple(net::use_awaitable));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hs
