#include "store/outbox_writer.hpp"

#include <exception>

#include "core/error.hpp"

namespace mirvak::store {

OutboxWriter::OutboxWriter(DbHandle db) : db_(std::move(db)), thread_([this] { run(); }) {}

OutboxWriter::~OutboxWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void OutboxWriter::submit(EnqueueRequest request, std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Pending{std::move(request), std::move(waiter)});
  }
  wake_.notify_one();
}

void OutboxWriter::run() {
  std::vector<Pending> batch;
  std::vector<EnqueueRequest> requests;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    requests.clear();
    requests.reserve(batch.size());
    for (auto& p : batch) requests.push_back(std::move(p.request));
    std::vector<BatchInsertResult> results;
    try {
      results = outbox_insert_batch(db_, requests);
    } catch (const std::exception& e) {
      // Out of memory and the like: nobody is left waiting.
      results.assign(batch.size(), core::Error(core::error_text(e)));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].waiter->done(std::move(results[i]));
    batch.clear();
  }
}

}  // namespace mirvak::store
