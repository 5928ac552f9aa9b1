#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace mirvak::core {

struct RuntimeOptions {
  // Threads that run the io_context (tasks, timers, sockets).
  std::size_t worker_threads = 2;
  // Threads for blocking work awaited by tasks (HTTP transfers and the like).
  // A plain io_context with threads of our own, so that stop() can tell when
  // it is called from one of them.
  std::size_t blocking_threads = 2;
  // How long stop() waits for cancelled tasks to finish before it abandons them.
  std::chrono::milliseconds stop_grace{5000};
};

// What a blocking job looks at to end early: set when the awaiting task is
// cancelled or its runtime stops.
class StopToken {
 public:
  StopToken() = default;
  StopToken(std::shared_ptr<const std::atomic<bool>> cancelled, const std::atomic<bool>* stopping)
      : cancelled_(std::move(cancelled)), stopping_(stopping) {}

  bool stop_requested() const noexcept {
    return (cancelled_ && cancelled_->load(std::memory_order_acquire)) ||
           (stopping_ != nullptr && stopping_->load(std::memory_order_acquire));
  }

 private:
  std::shared_ptr<const std::atomic<bool>> cancelled_;
  const std::atomic<bool>* stopping_ = nullptr;
};

// The asynchronous runtime: an io_context run by a few worker threads, the
// tasks spawned on it (each a coroutine on its own strand) and a small pool for
// blocking work. Owned by whoever starts the tasks; tests make their own.
//
// stop() cancels every task (its awaited operation completes with
// operation_aborted, and a later co_await throws it), waits for the tasks to
// end, then joins the workers and the blocking pool. Whatever a task uses must
// outlive the runtime's stop(). The destructor stops. A runtime must not be
// destroyed on one of its own threads.
class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  Runtime();
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() noexcept { return context_; }
  executor_type executor() noexcept { return context_.get_executor(); }
  // Where run_blocking() sends its jobs.
  boost::asio::io_context& blocking_pool() noexcept { return blocking_; }

  // Starts `task` on its own strand. An exception that ends it is logged at
  // level error (a cancellation by stop() at level debug); the runtime goes on.
  // After stop() has begun the task is dropped with a warning.
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // Cancels the tasks, waits up to the grace period for them, then joins the
  // threads. Idempotent. Called on a worker thread it only requests the stop
  // (cancels the tasks, stops the io_context) and returns: the threads are
  // joined by the next stop() from another thread or by the destructor.
  void stop();

  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
  // Tasks spawned and not yet ended.
  std::size_t task_count() const;
  // Whether the calling thread is one of this runtime's worker threads.
  bool running_in_this_thread() const noexcept;
  // Whether the calling thread is one of this runtime's blocking threads.
  bool blocking_in_this_thread() const noexcept;

  // The runtime whose io_context runs `ex`, or null.
  static Runtime* of(const boost::asio::any_io_executor& ex) noexcept;

  // For the awaitables below; the runtime's own stop flag.
  const std::atomic<bool>* stop_flag() const noexcept { return &stopping_; }

 private:
  struct Task;
  void task_ended(const std::shared_ptr<Task>& task, std::exception_ptr error);
  void join_threads();

  RuntimeOptions options_;
  std::atomic<bool> stopping_{false};
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<executor_type>> work_;
  std::vector<std::thread> workers_;
  boost::asio::io_context blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      blocking_work_;
  std::vector<std::thread> blocking_threads_;

  mutable std::mutex mutex_;
  std::condition_variable tasks_done_;
  std::set<std::shared_ptr<Task>> tasks_;
  std::mutex join_mutex_;
  bool joined_ = false;
};

// Sleeps for `duration`. Answers true when the time has passed, false when the
// sleep was cut short by stop() or the task's cancellation. (Once a task has
// been cancelled, any later co_await in it throws operation_aborted, this one
// included.)
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

// A steady interval. The first tick comes at once; a tick taken on time keeps
// the schedule; a tick taken late (the caller came back after its time) fires
// at once and the next one is a whole period after it, so there is never a
// burst of catch-up ticks.
class Interval {
 public:
  explicit Interval(std::chrono::steady_clock::duration period) : period_(period) {}

  // Waits for the next tick: true when it came, false on stop or cancellation.
  boost::asio::awaitable<bool> tick();

 private:
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

namespace detail {

template <typename F>
using blocking_result_t =
    std::conditional_t<std::is_invocable_v<F&, const StopToken&>,
                       std::invoke_result<F&, const StopToken&>, std::invoke_result<F&>>::type;

template <typename R>
struct BlockingState {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
};

Runtime& runtime_of_current(const boost::asio::any_io_executor& ex);

template <typename R, typename F>
void run_job(BlockingState<R>& state, F& job, const StopToken& token) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      if constexpr (std::is_invocable_v<F&, const StopToken&>)
        job(token);
      else
        job();
      state.result = true;
    } else {
      if constexpr (std::is_invocable_v<F&, const StopToken&>)
        state.result.emplace(job(token));
      else
        state.result.emplace(job());
    }
  } catch (...) {
    state.error = std::current_exception();
  }
}

}  // namespace detail

// Runs `job` on the blocking pool of the runtime that runs the calling task and
// resumes the task on its own strand with the result (or the job's exception).
// `job` may take a `const StopToken&`, set when the task is cancelled or the
// runtime stops; the task waits for the job to return either way.
template <typename F>
boost::asio::awaitable<detail::blocking_result_t<F>> run_blocking(F job) {
  using R = detail::blocking_result_t<F>;
  auto ex = co_await boost::asio::this_coro::executor;
  Runtime& rt = detail::runtime_of_current(ex);
  auto state = std::make_shared<detail::BlockingState<R>>();

  auto initiate = [&rt, state, &job](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([flag = state->cancelled](boost::asio::cancellation_type) {
        flag->store(true, std::memory_order_release);
      });
    }
    auto work = [state, token = StopToken(state->cancelled, rt.stop_flag()), job = std::move(job),
                 handler = std::move(handler)]() mutable {
      detail::run_job<R>(*state, job, token);
      // Back to the task's strand; the cancellation slot is cleared there,
      // where it is also emitted.
      auto home = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(home, [handler = std::move(handler)]() mutable {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)();
      });
    };
    boost::asio::post(rt.blocking_pool(), std::move(work));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiate), boost::asio::use_awaitable);

  if (state->error) std::rethrow_exception(state->error);
  if constexpr (std::is_void_v<R>)
    co_return;
  else
    co_return std::move(*state->result);
}

}  // namespace mirvak::core
