/*
 * Runs the writer's one thread, which shares the queue, mutex and stopping_ flag with submitters.
 * submit appends a row with its waiter under the mutex and wakes the thread. run swaps out
 * everything queued, stores it with outbox_insert_batch, answers each waiter in order, and
 * checkpoints the log if any row was stored. The destructor sets stopping_ and joins the thread.
 */
#include "store/outbox_writer.hpp"

#include <exception>

#include "core/error.hpp"
#include "core/log.hpp"

namespace mirvak::store {

namespace log = core::log;

// thread_ is the last member declared, so db_, the mutex, the condition and the queue are built
// before run starts on the new thread.
OutboxWriter::OutboxWriter(DbHandle db) : db_(std::move(db)), thread_([this] { run(); }) {}

OutboxWriter::~OutboxWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void OutboxWriter::submit(PreparedInsert row, std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Pending{std::move(row), std::move(waiter)});
  }
  wake_.notify_one();
}

void OutboxWriter::run() {
  std::vector<Pending> batch;
  std::vector<PreparedInsert> rows;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set; rows still queued when stopping begins are
      // stored by further rounds before the thread returns.
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    rows.clear();
    rows.reserve(batch.size());
    for (auto& p : batch) rows.push_back(std::move(p.row));
    std::vector<BatchInsertResult> results;
    try {
      results = outbox_insert_batch(db_, rows);
    } catch (const std::exception& e) {
      // Out of memory and the like: nobody is left waiting.
      results.assign(batch.size(), core::Error(core::error_text(e)));
    }
    bool stored = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      stored = stored || std::holds_alternative<EnqueueResponse>(results[i]);
      batch[i].waiter->done(std::move(results[i]));
    }
    batch.clear();
    if (stored) copy_log();
  }
}

void OutboxWriter::copy_log() {
  try {
    auto conn = db_->lock();
    conn->checkpoint_passive();
  } catch (const core::sqlite::SqliteError& e) {
    // What is left in the log is copied by the next checkpoint; nothing is lost.
    log::debug(log::targets::db, "log checkpoint after a batch failed: {}", e.chain_text());
  }
}

}  // namespace mirvak::store
