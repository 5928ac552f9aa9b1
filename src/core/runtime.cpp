#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "core/log.hpp"

namespace mirvak::core {

namespace asio = boost::asio;
namespace targets = log::targets;

namespace {

thread_local const Runtime* tl_worker_of = nullptr;
thread_local const Runtime* tl_blocking_of = nullptr;

// Lets code that only has an executor find the runtime behind it.
class RuntimeLink : public asio::execution_context::service {
 public:
  using key_type = RuntimeLink;
  static inline asio::execution_context::id id;

  explicit RuntimeLink(asio::execution_context& context, Runtime* runtime = nullptr)
      : asio::execution_context::service(context), runtime_(runtime) {}
  Runtime* runtime() const noexcept { return runtime_; }

 private:
  void shutdown() override {}
  Runtime* runtime_;
};

// Keeps a worker alive across a handler that throws: one bad handler must not
// take the whole runtime down.
void run_context(asio::io_context& context, std::string_view what) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log::error(targets::app, "runtime {} thread: handler failed: {}", what, error_text(e));
    } catch (...) {
      log::error(targets::app, "runtime {} thread: handler failed with an unknown exception", what);
    }
  }
}

}  // namespace

struct Runtime::Task {
  Task(std::string n, asio::strand<asio::io_context::executor_type> s)
      : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  asio::strand<asio::io_context::executor_type> strand;
  // Emitted on the strand only, as Asio requires.
  asio::cancellation_signal signal;
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) : options_(options) {
  asio::make_service<RuntimeLink>(context_, this);
  asio::make_service<RuntimeLink>(blocking_, this);
  work_.emplace(context_.get_executor());
  blocking_work_.emplace(blocking_.get_executor());
  const std::size_t workers = std::max<std::size_t>(1, options_.worker_threads);
  const std::size_t blocking = std::max<std::size_t>(1, options_.blocking_threads);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      tl_worker_of = this;
      run_context(context_, "worker");
    });
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    blocking_threads_.emplace_back([this] {
      tl_blocking_of = this;
      run_context(blocking_, "blocking");
    });
  }
}

Runtime::~Runtime() {
  stop();
  // stop() from one of our own threads leaves the join to us.
  join_threads();
}

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping()) {
      auto entry = std::make_shared<Task>(name, asio::make_strand(context_));
      tasks_.insert(entry);
      // Started from the strand itself: the task's cancellation slot is bound
      // before any emission that stop() posts to the same strand later, and
      // the task never runs inline here, under the lock.
      asio::post(entry->strand, [this, entry, task = std::move(task)]() mutable {
        asio::co_spawn(entry->strand, std::move(task),
                       asio::bind_cancellation_slot(
                           entry->signal.slot(),
                           [this, entry](std::exception_ptr error) { task_ended(entry, error); }));
      });
      return;
    }
  }
  log::warn(targets::app, "task {} not started: the runtime is stopping", name);
}

void Runtime::task_ended(const std::shared_ptr<Task>& task, std::exception_ptr error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && stopping())
        log::debug(targets::app, "task {} cancelled", task->name);
      else
        log::error(targets::app, "task {} failed: {}", task->name, e.what());
    } catch (const std::exception& e) {
      log::error(targets::app, "task {} failed: {}", task->name, error_text(e));
    } catch (...) {
      log::error(targets::app, "task {} failed with an unknown exception", task->name);
    }
  } else {
    log::debug(targets::app, "task {} ended", task->name);
  }
  {
    std::lock_guard lock(mutex_);
    tasks_.erase(task);
  }
  tasks_done_.notify_all();
}

void Runtime::stop() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    tasks.assign(tasks_.begin(), tasks_.end());
  }
  for (const auto& task : tasks) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
  // On one of our own threads we can neither wait for the tasks (the caller
  // may be one of them) nor join ourselves.
  if (running_in_this_thread() || blocking_in_this_thread()) return;

  {
    std::unique_lock lock(mutex_);
    if (!tasks_done_.wait_for(lock, options_.stop_grace, [this] { return tasks_.empty(); })) {
      std::string names;
      for (const auto& task : tasks_) {
        if (!names.empty()) names += ", ";
        names += task->name;
      }
      log::warn(targets::app, "runtime stop: tasks still running after {} ms are abandoned: {}",
                options_.stop_grace.count(), names);
    }
  }
  join_threads();
}

void Runtime::join_threads() {
  if (running_in_this_thread() || blocking_in_this_thread()) return;
  std::lock_guard lock(join_mutex_);
  if (joined_) return;
  work_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
  // Jobs still queued see the stop flag; the blocking threads end once the
  // queue is empty.
  blocking_work_.reset();
  for (auto& t : blocking_threads_) t.join();
  joined_ = true;
}

std::size_t Runtime::task_count() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool Runtime::running_in_this_thread() const noexcept {
  return tl_worker_of == this;
}
bool Runtime::blocking_in_this_thread() const noexcept {
  return tl_blocking_of == this;
}

Runtime* Runtime::of(const asio::any_io_executor& ex) noexcept {
  if (!ex) return nullptr;
  try {
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<RuntimeLink>(context)) return nullptr;
    return asio::use_service<RuntimeLink>(context).runtime();
  } catch (...) {
    return nullptr;
  }
}

namespace detail {

Runtime& runtime_of_current(const asio::any_io_executor& ex) {
  Runtime* rt = Runtime::of(ex);
  if (rt == nullptr) throw Error("blocking work needs a task running on a runtime");
  return *rt;
}

}  // namespace detail

namespace {

// True when the task has been told to stop: its runtime is stopping or its
// cancellation has been emitted.
bool stop_requested(const asio::any_io_executor& ex, const asio::cancellation_state& state) {
  const Runtime* rt = Runtime::of(ex);
  if (rt != nullptr && rt->stopping()) return true;
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  auto ex = co_await asio::this_coro::executor;
  if (stop_requested(ex, co_await asio::this_coro::cancellation_state)) co_return false;
  asio::steady_timer timer(ex, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  co_return !stop_requested(ex, co_await asio::this_coro::cancellation_state);
}

asio::awaitable<bool> Interval::tick() {
  auto ex = co_await asio::this_coro::executor;
  if (stop_requested(ex, co_await asio::this_coro::cancellation_state)) co_return false;
  const auto now = std::chrono::steady_clock::now();
  if (!next_ || now >= *next_) {
    // First tick, or a late one: fire now and space the next from here.
    next_ = now + period_;
    co_return true;
  }
  asio::steady_timer timer(ex, *next_);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  *next_ += period_;
  co_return !stop_requested(ex, co_await asio::this_coro::cancellation_state);
}

}  // namespace mirvak::core
