// A write that arrives while a restore runs: with a logger of this program's own, the write is
// made at the moment the restore reports its safety copy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "backups/backups.hpp"
#include "store/db.hpp"
#include "store/outbox.hpp"
#include "support/private_home.hpp"
#include "support/temp_store.hpp"

namespace mirvak::backups::test {
namespace {

// The hook a test sets: called for each log record whose message starts with its text.
struct LogHook {
  std::mutex mutex;
  std::string prefix;
  std::function<void()> call;

  void set(std::string text, std::function<void()> fn) {
    std::lock_guard lock(mutex);
    prefix = std::move(text);
    call = std::move(fn);
  }
};

LogHook g_hook;

class HookLogger : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::function<void()> call;
    {
      std::lock_guard lock(g_hook.mutex);
      if (!g_hook.prefix.empty() && r.message.starts_with(g_hook.prefix)) call = g_hook.call;
    }
    if (call) call();
  }
  void flush() override {}
};

// This program's logger, installed before its tests run.
struct InstallHookLogger : ::testing::Environment {
  void SetUp() override {
    ASSERT_TRUE(core::log::set_logger(std::make_unique<HookLogger>()));
    core::log::set_max_level(core::log::LevelFilter::Info);
  }
};
[[maybe_unused]] ::testing::Environment* const g_install = ::testing::AddGlobalTestEnvironment(new InstallHookLogger);

store::EnqueueRequest order(const std::string& key) {
  store::EnqueueRequest r;
  r.method = "POST";
  r.path = "/orders";
  r.body = nlohmann::json{{"k", key}};
  r.idempotency_key = key;
  return r;
}

std::int64_t orders_with_key(const store::DbHandle& db, const std::string& key) {
  auto conn = db->lock();
  auto stmt = conn->prepare("SELECT COUNT(*) FROM outbox_entries WHERE idempotency_key = ?1");
  stmt.bind(1, key);
  EXPECT_TRUE(stmt.step());
  return stmt.row().int64(0);
}

TEST(RestoreLock, AnOrderWrittenDuringARestoreIsInTheSafetyCopyOrTheRestoredStore) {
  mirvak::test::PrivateHome home;
  mirvak::test::TempStore live;
  const auto& db = live.db();
  store::outbox_insert(db, order("kept"));
  const auto chosen = create_backup(db, "chosen");

  std::thread writer;
  std::atomic<bool> written{false};
  g_hook.set("restore: took safety snapshot", [&] {
    writer = std::thread([&] {
      store::outbox_insert(db, order("during-restore"));
      written = true;
    });
    // Time for the write to land, if the store is free to take it now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!written && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const auto safety = restore_backup(db, chosen.path);
  g_hook.set({}, nullptr);
  ASSERT_TRUE(writer.joinable());
  writer.join();
  ASSERT_TRUE(written);

  auto safety_copy = store::open_db_at(safety.path);
  EXPECT_EQ(orders_with_key(db, "during-restore") + orders_with_key(safety_copy, "during-restore"), 1);
  EXPECT_EQ(orders_with_key(db, "kept"), 1);
}

}  // namespace
}  // namespace mirvak::backups::test
