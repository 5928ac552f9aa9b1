#pragma once

// Group commit for outbox inserts awaited by tasks. One thread of the writer's own takes every
// insert waiting at that moment and stores them in one transaction (outbox_insert_batch); each
// task is answered only after the commit that holds its row. Many concurrent submitters then
// share one commit instead of queueing one commit each behind the store lock, and the
// runtime's workers never wait on the disk.
//
// After answering a batch the writer copies the log into the database file itself. SQLite
// would otherwise make that copy, with its disk syncs, inside a later commit once the log had
// grown long, and every submission waiting then would wait for it; copied after each batch it
// is short, and the submissions that come in meanwhile go into the next batch together.

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "store/outbox.hpp"

namespace mirvak::store {

class OutboxWriter {
 public:
  explicit OutboxWriter(DbHandle db);
  // Stores what is still waiting, then ends the thread.
  ~OutboxWriter();
  OutboxWriter(const OutboxWriter&) = delete;
  OutboxWriter& operator=(const OutboxWriter&) = delete;

  // Queues the request and resumes the task on its own executor with the entry or the error
  // outbox_insert would have thrown for it. The row is made ready on the caller's thread,
  // queued now. The writer must outlive the wait.
  boost::asio::awaitable<BatchInsertResult> insert(EnqueueRequest request);

  // Who is told a result; called on the writer's thread.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void done(BatchInsertResult result) = 0;
  };
  // Queues the row; `waiter` is told once the batch that holds it has been stored.
  void submit(PreparedInsert row, std::unique_ptr<Waiter> waiter);

 private:
  struct Pending {
    PreparedInsert row;
    std::unique_ptr<Waiter> waiter;
  };
  void run();
  void copy_log();

  DbHandle db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace detail {

// Keeps the awaiting task's handler; hands it the result on its own executor.
template <typename Handler>
class ResumeWaiter final : public OutboxWriter::Waiter {
 public:
  ResumeWaiter(Handler handler, std::optional<BatchInsertResult>* out) : handler_(std::move(handler)), out_(out) {}
  void done(BatchInsertResult result) override {
    // The task stays suspended until the handler runs, so its slot is still there.
    *out_ = std::move(result);
    auto home = boost::asio::get_associated_executor(handler_);
    boost::asio::dispatch(home, std::move(handler_));
  }

 private:
  Handler handler_;
  std::optional<BatchInsertResult>* out_;
};

}  // namespace detail

inline boost::asio::awaitable<BatchInsertResult> OutboxWriter::insert(EnqueueRequest request) {
  std::optional<PreparedInsert> row;
  try {
    row = prepare_outbox_insert(request);
  } catch (const core::Error& e) {
    co_return e;
  }
  std::optional<BatchInsertResult> out;
  auto initiate = [this, &row, &out](auto handler) {
    using H = decltype(handler);
    submit(std::move(*row), std::make_unique<detail::ResumeWaiter<H>>(std::move(handler), &out));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                                      boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace mirvak::store
