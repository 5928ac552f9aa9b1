/*
 * Tests the task runtime: workers running spawned coroutines, stop with cancellation and a grace
 * period, sleep_for, Interval, and run_blocking on separate blocking threads. Tasks hand results
 * back through promises, and the test thread waits on the futures with a time limit before
 * checking results and the log records the runtime wrote. RuntimeTest drains the log capture
 * before each test, so the records read later come only from that test.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "support/test_env.hpp"

namespace mirvak::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Captured = test::LogRecord;

// Matches level and exact message, and only records on the app target.
bool has_record(const std::vector<Captured>& records, log::Level level, std::string_view message) {
  for (const auto& r : records)
    if (r.level == level && r.message == message && r.target == log::targets::app) return true;
  return false;
}

bool has_level(const std::vector<Captured>& records, log::Level level) {
  for (const auto& r : records)
    if (r.level == level) return true;
  return false;
}

template <typename T>
T wait(std::future<T>& f, std::chrono::milliseconds limit = 3000ms) {
  // A ready future is required; otherwise the test fails at once instead of blocking on get().
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out waiting for a task";
    std::abort();  // the runtime would otherwise hang the suite
  }
  return f.get();
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Drains earlier records so assertions see only this test's log.
  void SetUp() override { test::capture_log().take_records(); }
};

TEST_F(RuntimeTest, RunsTasksOnItsWorkersAndKnowsItself) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  EXPECT_FALSE(rt.running_in_this_thread());
  std::promise<std::pair<bool, bool>> seen;
  auto f = seen.get_future();
  rt.spawn("probe",
           [](Runtime& rt, std::promise<std::pair<bool, bool>>& seen) -> asio::awaitable<void> {
             auto ex = co_await asio::this_coro::executor;
             // Both are read inside the task: on a worker running_in_this_thread is true, and
             // Runtime::of maps the coroutine's executor back to its runtime.
             seen.set_value({rt.running_in_this_thread(), Runtime::of(ex) == &rt});
           }(rt, seen));
  EXPECT_EQ(wait(f), std::make_pair(true, true));

  // Tasks run side by side: two tasks that each wait for the other finish.
  std::atomic<int> arrived{0};
  std::promise<void> both;
  auto fb = both.get_future();
  for (int i = 0; i < 2; ++i) {
    rt.spawn("pair",
             [](std::atomic<int>& arrived, std::promise<void>& both) -> asio::awaitable<void> {
               // fetch_add returns the old value, so the second task to arrive (old value 1)
               // fulfils the promise; each task then keeps sleeping until both have arrived.
               if (arrived.fetch_add(1) == 1) both.set_value();
               while (arrived.load() < 2) co_await sleep_for(1ms);
             }(arrived, both));
  }
  wait(fb);
  rt.stop();
  // After stop, task_count is 0: every spawned task has been counted out.
  EXPECT_EQ(rt.task_count(), 0u);
}

TEST_F(RuntimeTest, ATaskMaySpawnTasksThatEndAtOnce) {
  Runtime rt;
  std::promise<int> done;
  auto f = done.get_future();
  rt.spawn("parent", [](Runtime& rt, std::promise<int>& done) -> asio::awaitable<void> {
    // children lives in the parent's coroutine frame, which stays alive while the parent polls, so
    // the children may hold a reference to it.
    std::atomic<int> children{0};
    for (int i = 0; i < 3; ++i) {
      rt.spawn("child", [](std::atomic<int>& children) -> asio::awaitable<void> {
        ++children;
        co_return;
      }(children));
    }
    while (children.load() < 3) co_await sleep_for(1ms);
    done.set_value(children.load());
  }(rt, done));
  EXPECT_EQ(wait(f), 3);
  rt.stop();
  EXPECT_EQ(rt.task_count(), 0u);
}

TEST_F(RuntimeTest, StopCancelsASleepingTaskPromptlyAndJoins) {
  Runtime rt;
  std::promise<void> started;
  auto fs = started.get_future();
  std::atomic<int> slept{-1};
  std::atomic<bool> finished{false};
  rt.spawn("sleeper",
           [](std::promise<void>& started, std::atomic<int>& slept,
              std::atomic<bool>& finished) -> asio::awaitable<void> {
             started.set_value();
             // sleep_for yields true after a full sleep and false when cut short; stop cancels the
             // 10 s sleep, so slept becomes 0 and the task still runs to its end.
             slept = co_await sleep_for(10s) ? 1 : 0;
             finished = true;
           }(started, slept, finished));
  wait(fs);
  std::this_thread::sleep_for(20ms);  // let it reach the timer

  const auto t0 = Clock::now();
  rt.stop();
  const auto took = Clock::now() - t0;
  // A one-second bound shows stop cancelled the sleep rather than waiting out the 10 s.
  EXPECT_LT(took, 1s);
  // The task has fully ended before stop() returns, and nothing is left running.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(slept.load(), 0);
  EXPECT_EQ(rt.task_count(), 0u);
  // stop leaves the runtime's io_context stopped.
  EXPECT_TRUE(rt.context().stopped());
  rt.stop();  // again: nothing to do

  const auto records = test::capture_log().take_records();
  // A cancelled task that returns normally is logged at debug as ended, not as failed.
  EXPECT_TRUE(has_record(records, log::Level::Debug, "task sleeper ended"));
  EXPECT_FALSE(has_level(records, log::Level::Error));
}

TEST_F(RuntimeTest, ACancelledTaskThatAwaitsAgainUnwindsAsCancelled) {
  Runtime rt;
  std::promise<void> started;
  auto fs = started.get_future();
  std::atomic<bool> unwound{false};
  rt.spawn("stubborn",
           [](std::promise<void>& started, std::atomic<bool>& unwound) -> asio::awaitable<void> {
             struct Flag {
               std::atomic<bool>& f;
               ~Flag() { f = true; }
             } flag{unwound};
             started.set_value();
             for (;;) co_await sleep_for(10s);  // ignores the answer
           }(started, unwound));
  wait(fs);
  std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  rt.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  // The task's frame was destroyed during stop, running Flag's destructor.
  EXPECT_TRUE(unwound.load());
  const auto records = test::capture_log().take_records();
  // A task that awaits again after cancellation is unwound and logged at debug as cancelled, with
  // no error.
  EXPECT_TRUE(has_record(records, log::Level::Debug, "task stubborn cancelled"));
  EXPECT_FALSE(has_level(records, log::Level::Error));
}

TEST_F(RuntimeTest, AnExceptionEndsOnlyItsTaskAndIsLogged) {
  Runtime rt;
  std::promise<void> failed_ran;
  auto ff = failed_ran.get_future();
  rt.spawn("failing", [](std::promise<void>& ran) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    ran.set_value();
    // An Error is logged with its chain text, each cause after a colon; a plain std::exception is
    // logged with what().
    throw Error::with_cause("outer", "boom");
  }(failed_ran));
  rt.spawn("foreign", []() -> asio::awaitable<void> {
    throw std::runtime_error("plain");
    co_return;
  }());
  wait(ff);
  // The runtime goes on running new tasks.
  std::promise<int> after;
  auto fa = after.get_future();
  rt.spawn("after", [](std::promise<int>& after) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    after.set_value(7);
  }(after));
  // The two failures did not stop the runtime: a later task still runs to completion.
  EXPECT_EQ(wait(fa), 7);
  rt.stop();
  const auto records = test::capture_log().take_records();
  EXPECT_TRUE(has_record(records, log::Level::Error, "task failing failed: outer: boom"));
  EXPECT_TRUE(has_record(records, log::Level::Error, "task foreign failed: plain"));
}

TEST_F(RuntimeTest, StopFromAWorkerReturnsAndTheOwnerJoinsLater) {
  Runtime rt;
  std::atomic<bool> sleeper_done{false};
  rt.spawn("sleeper", [](std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await sleep_for(10s);
    done = true;
  }(sleeper_done));
  std::promise<void> returned;
  auto fr = returned.get_future();
  rt.spawn("stopper", [](Runtime& rt, std::promise<void>& returned) -> asio::awaitable<void> {
    co_await sleep_for(20ms);
    rt.stop();  // must not wait for itself
    returned.set_value();
  }(rt, returned));
  wait(fr);
  // stop called from a task returns without joining, yet the runtime already reports stopping.
  EXPECT_TRUE(rt.stopping());
  const auto t0 = Clock::now();
  // The owner's later stop does the joining, and still ends the sleeper well within a second.
  rt.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  // The sleeper ran to its end, because it ignores sleep_for's answer.
  EXPECT_TRUE(sleeper_done.load());
  EXPECT_EQ(rt.task_count(), 0u);
}

// spawn on a stopped runtime drops the task with a warning instead of throwing.
TEST_F(RuntimeTest, ATaskSpawnedAfterStopNeverRuns) {
  Runtime rt;
  rt.stop();
  std::atomic<bool> ran{false};
  rt.spawn("late", [](std::atomic<bool>& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  // The dropped task was never counted and never ran.
  EXPECT_EQ(rt.task_count(), 0u);
  EXPECT_FALSE(ran.load());
  const auto records = test::capture_log().take_records();
  bool warned = false;
  for (const auto& r : records)
    warned |= r.level == log::Level::Warn &&
              r.message == "task late not started: the runtime is stopping";
  EXPECT_TRUE(warned);
}

TEST_F(RuntimeTest, SleepForWaitsTheWholeTime) {
  Runtime rt;
  std::promise<std::pair<bool, Clock::duration>> result;
  auto f = result.get_future();
  rt.spawn("nap",
           [](std::promise<std::pair<bool, Clock::duration>>& result) -> asio::awaitable<void> {
             const auto t0 = Clock::now();
             const bool full = co_await sleep_for(60ms);
             result.set_value({full, Clock::now() - t0});
           }(result));
  const auto [full, took] = wait(f);
  EXPECT_TRUE(full);
  // The sleep lasts at least the whole 60 ms and ends well before 500 ms.
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 500ms);
}

TEST_F(RuntimeTest, IntervalFiresAtOnceKeepsTimeAndNeverBursts) {
  Runtime rt;
  std::promise<std::vector<Clock::time_point>> result;
  auto f = result.get_future();
  rt.spawn("ticker",
           [](std::promise<std::vector<Clock::time_point>>& result) -> asio::awaitable<void> {
             std::vector<Clock::time_point> at{Clock::now()};
             // The first tick fires at once, later ones on a fixed schedule of 100 ms periods.
             Interval interval(100ms);
             for (int i = 0; i < 3; ++i) {
               co_await interval.tick();
               at.push_back(Clock::now());
             }
             // Sleeping 250 ms means at least two scheduled ticks have already passed before
             // tick() is called again.
             co_await sleep_for(250ms);  // a pass that overruns two periods
             for (int i = 0; i < 2; ++i) {
               co_await interval.tick();
               at.push_back(Clock::now());
             }
             result.set_value(at);
           }(result));
  const auto at = wait(f);
  ASSERT_EQ(at.size(), 6u);
  EXPECT_LT(at[1] - at[0], 30ms);  // first tick at once
  EXPECT_GE(at[2] - at[1], 95ms);
  EXPECT_LT(at[2] - at[1], 160ms);
  // at[3] is measured against at[1], two periods on, so lateness in each tick would add up and
  // fail this bound.
  EXPECT_GE(at[3] - at[1], 195ms);  // on schedule: no drift between on-time ticks
  EXPECT_LT(at[3] - at[1], 260ms);
  // Late: fires at once, then a whole period after that late tick, not sooner.
  EXPECT_LT(at[4] - at[3], 250ms + 40ms);
  // After the late tick, the next waits a full period, not catching up the missed ones in a burst.
  EXPECT_GE(at[5] - at[4], 95ms);
  EXPECT_LT(at[5] - at[4], 160ms);
}

TEST_F(RuntimeTest, RunBlockingUsesTheBlockingThreadsAndResumesOnAWorker) {
  Runtime rt;
  struct Seen {
    int value = 0;
    bool job_on_blocking = false;
    // Starts true so the test shows the job really found itself off the workers.
    bool job_on_worker = true;
    bool resumed_on_worker = false;
    std::string error;
    bool void_job_ran = false;
  };
  std::promise<Seen> result;
  auto f = result.get_future();
  rt.spawn("blocking", [](Runtime& rt, std::promise<Seen>& result) -> asio::awaitable<void> {
    Seen seen;
    // co_await yields the job's return value; the job runs on a blocking thread and the task
    // resumes on a worker afterwards.
    seen.value = co_await run_blocking([&] {
      seen.job_on_blocking = rt.blocking_in_this_thread();
      seen.job_on_worker = rt.running_in_this_thread();
      return 42;
    });
    seen.resumed_on_worker = rt.running_in_this_thread();
    try {
      // An exception thrown by the job is rethrown at the co_await in the task.
      co_await run_blocking([]() -> int { throw Error::with_cause("job", "failed"); });
    } catch (const Error& e) {
      seen.error = e.chain_text();
    }
    // A job returning void makes the co_await yield nothing.
    co_await run_blocking([&] { seen.void_job_ran = true; });
    result.set_value(seen);
  }(rt, result));
  const Seen seen = wait(f);
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.job_on_blocking);
  EXPECT_FALSE(seen.job_on_worker);
  EXPECT_TRUE(seen.resumed_on_worker);
  EXPECT_EQ(seen.error, "job: failed");
  EXPECT_TRUE(seen.void_job_ran);
}

TEST_F(RuntimeTest, StopReachesABlockingJobThroughItsToken) {
  Runtime rt;
  std::promise<void> started;
  auto fs = started.get_future();
  std::atomic<bool> job_saw_stop{false};
  rt.spawn("poller",
           [](std::promise<void>& started, std::atomic<bool>& saw) -> asio::awaitable<void> {
             // A job taking a StopToken gets one that stop() signals; the job must poll it itself
             // to end early.
             co_await run_blocking([&](const StopToken& token) {
               started.set_value();
               const auto limit = Clock::now() + 5s;
               // The 5 s limit keeps a broken stop from stalling the test indefinitely.
               while (!token.stop_requested() && Clock::now() < limit)
                 std::this_thread::sleep_for(2ms);
               saw = token.stop_requested();
             });
           }(started, job_saw_stop));
  wait(fs);
  const auto t0 = Clock::now();
  rt.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(job_saw_stop.load());
  EXPECT_EQ(rt.task_count(), 0u);
}

TEST_F(RuntimeTest, StopAbandonsATaskThatOutlivesTheGrace) {
  // stop_grace bounds how long stop waits for tasks before abandoning them with a warning.
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.stop_grace = 50ms});
  std::promise<void> started;
  auto fs = started.get_future();
  rt->spawn("deaf", [](std::promise<void>& started) -> asio::awaitable<void> {
    // Blocking work that ignores every stop request.
    co_await run_blocking([&] {
      started.set_value();
      // 300 ms is longer than the 50 ms grace, and the job never looks for a stop.
      std::this_thread::sleep_for(300ms);
    });
  }(started));
  wait(fs);
  const auto t0 = Clock::now();
  rt->stop();
  // Waited the grace, then for the blocking thread to come back; no hang.
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_LT(Clock::now() - t0, 2s);
  // Records are read after the runtime is destroyed, so everything it logged during stop and
  // destruction is included.
  rt.reset();
  const auto records = test::capture_log().take_records();
  bool warned = false;
  for (const auto& r : records)
    warned |= r.level == log::Level::Warn &&
              r.message == "runtime stop: tasks still running after 50 ms are abandoned: deaf";
  EXPECT_TRUE(warned);
}

TEST_F(RuntimeTest, RunBlockingOutsideARuntimeIsAnError) {
  asio::io_context io;
  std::string error;
  // A plain io_context with no Runtime behind it, so run_blocking finds no runtime and throws
  // inside the task.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await run_blocking([] { return 1; });
        } catch (const Error& e) {
          error = e.chain_text();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(error, "blocking work needs a task running on a runtime");
}

}  // namespace
}  // namespace mirvak::core
