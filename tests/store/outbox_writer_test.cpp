/*
 * Forty outbox inserts are submitted from four threads at once to one OutboxWriter. The test then
 * checks that every submission got an EnqueueResponse and that all forty rows can be read from a
 * copy of the main database file alone. Each insert is paired with a Promised waiter, so the test
 * thread can block on a future until the writer reports that insert's result.
 */
#include "store/outbox_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/sqlite.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"

namespace mirvak::store {
namespace {

namespace fs = std::filesystem;

// Turns the writer's done() callback into a std::promise result. done() may be called only once,
// because a second set_value on the same promise throws.
class Promised final : public OutboxWriter::Waiter {
 public:
  explicit Promised(std::promise<BatchInsertResult> p) : promise_(std::move(p)) {}
  void done(BatchInsertResult result) override { promise_.set_value(std::move(result)); }

 private:
  std::promise<BatchInsertResult> promise_;
};

// Gives each n its own body and idempotency key: n = 13 gives {"n":13} and "key-13". The values
// t*10+i run from 0 to 39, so no two keys repeat.
EnqueueRequest order(int n) {
  EnqueueRequest r;
  r.method = "POST";
  r.path = "/api/orders";
  r.body = {{"n", n}};
  r.idempotency_key = "key-" + std::to_string(n);
  return r;
}

// Opens the file read-only. It returns -1 only when the count statement yields no row.
std::int64_t rows_in(const fs::path& file) {
  auto conn = core::sqlite::Connection::open(file, core::sqlite::open_flags::read_only);
  auto count = conn.prepare("SELECT COUNT(*) FROM outbox_entries");
  if (!count.step()) return -1;
  return count.row().int64(0);
}

TEST(OutboxWriterTest, WhatABatchStoredIsInTheDatabaseFileItselfAndNotOnlyInTheLog) {
  mirvak::test::PrivateHome home;
  mirvak::test::TempStore store;
  {
    // The schema is in the file before the writer starts.
    auto conn = store.db()->lock();
    ASSERT_TRUE(conn->checkpoint_passive());
  }
  std::vector<std::future<BatchInsertResult>> answers;
  {
    OutboxWriter writer(store.db());
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      // The futures are collected here on the test thread before any submitter starts, so only the
      // promises cross into the threads and answers is never shared.
      std::vector<std::promise<BatchInsertResult>> promises(10);
      for (auto& p : promises) answers.push_back(p.get_future());
      submitters.emplace_back([&writer, t, promises = std::move(promises)]() mutable {
        for (int i = 0; i < 10; ++i)
          writer.submit(prepare_outbox_insert(order(t * 10 + i)), std::make_unique<Promised>(std::move(promises[i])));
      });
    }
    for (auto& s : submitters) s.join();
    for (auto& a : answers) ASSERT_TRUE(std::holds_alternative<EnqueueResponse>(a.get()));
  }  // the writer ends after its last batch and that batch's copy

  // The database file alone, read without its log.
  mirvak::test::TempDir elsewhere;
  const fs::path copy = elsewhere.path() / "alone.db";
  fs::copy_file(store.file(), copy);
  ASSERT_FALSE(fs::exists(elsewhere.path() / "alone.db-wal"));
  // 4 threads × 10 inserts each = 40 rows.
  EXPECT_EQ(rows_in(copy), 40);
}

}  // namespace
}  // namespace mirvak::store
