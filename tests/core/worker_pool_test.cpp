#include "core/worker_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hs {
namespace {

namespace net = boost::asio;

TEST(StepAdmission, RunsWithinBothBoundsAndQueuesTheRestInOrder) {
  StepAdmission admission({2, 2, 100});
  std::vector<std::string> went;
  EXPECT_TRUE(admission.try_admit(60));
  // 60 + 50 passes the bytes: the second waits though a step is free.
  EXPECT_FALSE(admission.try_admit(50));
  admission.enqueue(50, [&] { went.push_back("b50"); });
  // A small one that would fit does not overtake the one waiting.
  EXPECT_FALSE(admission.try_admit(10));
  admission.enqueue(10, [&] { went.push_back("c10"); });
  EXPECT_EQ(1u, admission.running());
  admission.release(60);
  // Both fit now: in order, and no more than two steps.
  EXPECT_EQ((std::vector<std::string>{"b50", "c10"}), went);
  EXPECT_EQ(2u, admission.running());
  EXPECT_EQ(60u, admission.held());
  EXPECT_FALSE(admission.try_admit(1));  // two steps run
}

TEST(StepAdmission, AStepLargerThanTheBoundRunsAloneAndNeverFails) {
  StepAdmission admission({4, 4, 100});
  std::vector<int> went;
  EXPECT_TRUE(admission.try_admit(1000));  // alone
  EXPECT_FALSE(admission.try_admit(1));
  admission.enqueue(1, [&] { went.push_back(1); });
  admission.release(1000);
  EXPECT_EQ(std::vector<int>{1}, went);
  EXPECT_FALSE(admission.try_admit(1000));  // not alone any more
  admission.enqueue(1000, [&] { went.push_back(1000); });
  admission.release(1);
  EXPECT_EQ((std::vector<int>{1, 1000}), went);
}

// Many coroutines on one loop hand work to the pool: the work runs on pool
// threads, never more steps at once than allowed, and each coroutine
// resumes on the loop thread once its work is done.
TEST(WorkerPool, RunsWorkOffTheLoopWithinTheBoundAndResumesOnTheLoop) {
  constexpr int STEPS = 3, COROUTINES = 12;
  net::io_context io;
  WorkerPool pool({4, STEPS, std::size_t(1) << 40}, io.get_executor());
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::atomic<int> running{0}, most{0};
  std::atomic<int> off_loop{0};
  int resumed_on_loop = 0, done = 0;
  for (int i = 0; i < COROUTINES; ++i) {
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          co_await run_on_pool(pool, 1, [&] {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            if (std::this_thread::get_id() != loop_thread) ++off_loop;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
          });
          if (std::this_thread::get_id() == loop_thread) ++resumed_on_loop;
          ++done;
        },
        net::detached);
  }
  io.run();
  EXPECT_EQ(COROUTINES, done);
  EXPECT_EQ(COROUTINES, resumed_on_loop);
  EXPECT_EQ(COROUTINES, off_loop.load());
  EXPECT_EQ(STEPS, most.load());
  EXPECT_EQ(0u, pool.admission().running());
}

// The loop stays free while the pool works: a timer on the loop fires on
// time though every pool thread is busy.
TEST(WorkerPool, TheLoopServesOthersWhileWorkRuns) {
  net::io_context io;
  WorkerPool pool({2, 2, std::size_t(1) << 40}, io.get_executor());
  std::atomic<bool> work_done{false};
  bool timer_before_work = false;
  for (int i = 0; i < 2; ++i)
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          co_await run_on_pool(pool, 1, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            work_done = true;
          });
        },
        net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(io, std::chrono::milliseconds(20));
        co_await timer.async_wait(net::use_awaitable);
        timer_before_work = !work_done;
      },
      net::detached);
  io.run();
  EXPECT_TRUE(timer_before_work);
}

TEST(WorkerPool, AFailureInTheWorkReachesTheAwaitingCoroutine) {
  net::io_context io;
  WorkerPool pool({2, 2, std::size_t(1) << 40}, io.get_executor());
  std::string caught;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        try {
          co_await run_on_pool(pool, 1, [] { throw std::runtime_error("disk full"); });
        } catch (const std::exception& e) {
          caught = e.what();
        }
      },
      net::detached);
  io.run();
  EXPECT_EQ("disk full", caught);
  EXPECT_EQ(0u, pool.admission().running());
}

// Work estimated at more than half the bound runs one at a time; the
// memory held by running work never passes the bound.
TEST(WorkerPool, TheMemoryBoundMakesLargeStepsTakeTurns) {
  net::io_context io;
  WorkerPool pool({4, 4, 100}, io.get_executor());
  std::mutex mutex;
  std::size_t held = 0, most = 0;
  const std::size_t sizes[] = {60, 60, 30, 60, 10, 90};
  for (std::size_t bytes : sizes)
    net::co_spawn(
        io,
        [&, bytes]() -> net::awaitable<void> {
          co_await run_on_pool(pool, bytes, [&, bytes] {
            {
              std::lock_guard lock(mutex);
              held += bytes;
              most = std::max(most, held);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard lock(mutex);
            held -= bytes;
          });
        },
        net::detached);
  io.run();
  EXPECT_LE(most, 100u);
  EXPECT_GE(most, 60u);
}

TEST(WorkerLimitsSetting, EachAbsentKeyTakesItsDefaultAndABadOneIsRefusedByName) {
  auto limits = [](const json& workers) { return worker_limits({{"server", {{"workers", workers}}}}); };
  const WorkerLimits defaults = worker_limits(json::object());
  EXPECT_EQ(default_worker_threads(), defaults.threads);
  EXPECT_EQ(defaults.threads, defaults.steps);
  EXPECT_EQ(default_worker_bytes(), defaults.bytes);
  const WorkerLimits three = limits({{"threads", 3}});
  EXPECT_EQ(3u, three.threads);
  EXPECT_EQ(3u, three.steps) << "as many exchanges as threads";
  EXPECT_EQ(5u, limits({{"threads", 3}, {"exchanges", 5}}).steps);
  EXPECT_EQ(1000u, limits({{"max_bytes", 1000}}).bytes);
  EXPECT_EQ(defaults.threads, limits({{"threads", nullptr}}).threads);
  for (const json& bad : {json(0), json(-2), json(2.5), json("4"), json(true)}) {
    SCOPED_TRACE(bad.dump());
    try {
      limits({{"exchanges", bad}});
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("server.workers.exchanges must be a whole number above 0"));
    }
  }
}

}  // namespace
}  // namespace hs
