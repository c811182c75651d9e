#include "core/worker_pool.h"

#include <boost/asio/post.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace hs {

namespace net = boost::asio;

std::size_t default_worker_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The cores this process may run on (a service limited to two gets two).
  std::size_t cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<std::size_t>(CPU_COUNT(&cpus))
                                                                        : std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, cores);
}

std::size_t default_worker_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::size_t(1) << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 2;
}

namespace {

// A count of server.workers: absent (or null) gives nothing, else a whole
// number above 0.
std::optional<std::size_t> worker_setting(const json& settings, std::string_view key) {
  const json* value = member_path(settings, "server.workers." + std::string(key));
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_number_integer() && value->get<long long>() > 0) return static_cast<std::size_t>(value->get<long long>());
  if (value->is_number_unsigned() && value->get<unsigned long long>() > 0) return value->get<std::size_t>();
  throw std::runtime_error("server.workers." + std::string(key) + " must be a whole number above 0, not " +
                           message_text(*value));
}

}  // namespace

WorkerLimits worker_limits(const json& settings) {
  WorkerLimits limits;
  limits.threads = worker_setting(settings, "threads").value_or(default_worker_threads());
  limits.steps = worker_setting(settings, "exchanges").value_or(limits.threads);
  limits.bytes = worker_setting(settings, "max_bytes").value_or(default_worker_bytes());
  return limits;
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

void StepAdmission::enqueue(std::size_t bytes, std::function<void()> go) {
  waiters_.push_back(Waiter{bytes, std::move(go)});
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

WorkerPool::WorkerPool(WorkerLimits limits, net::any_io_executor loop, std::function<void()> after_step)
    : pool_(std::max<std::size_t>(1, limits.threads)),
      loop_(std::move(loop)),
      admission_(limits),
      after_step_(std::move(after_step)) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  pool_.stop();
  pool_.join();
}

void WorkerPool::submit(std::size_t bytes, std::function<void()> work, std::function<void(std::exception_ptr)> done) {
  auto start = [this, bytes, work = std::move(work), done = std::move(done)]() mutable {
    net::post(pool_, [this, bytes, work = std::move(work), done = std::move(done)]() mutable {
      std::exception_ptr failure;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      // What the work held goes before its room is given back.
      work = nullptr;
      if (after_step_) after_step_();
      // The failure is moved, not shared: the loop alone holds it, and
      // frees it after reading it (freed here later, the two threads would
      // meet in the exception's reference count, which ThreadSanitizer
      // cannot see into).
      net::post(loop_, [this, bytes, failure = std::move(failure), done = std::move(done)] {
        admission_.release(bytes);
        done(failure);
      });
    });
  };
  if (admission_.try_admit(bytes)) start();
  else admission_.enqueue(bytes, std::move(start));
}

}  // namespace hs
