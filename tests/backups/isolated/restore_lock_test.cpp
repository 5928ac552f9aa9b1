// Writes that arrive while a restore runs: with a logger of this program's own, each is made at
// the moment the restore logs a chosen line.

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "backups/backups.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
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

std::string status_of(const store::DbHandle& db, const std::string& id) {
  auto conn = db->lock();
  auto stmt = conn->prepare("SELECT status FROM outbox_entries WHERE id = ?1");
  stmt.bind(1, id);
  EXPECT_TRUE(stmt.step()) << id;
  return stmt.row().text(0);
}

// The calling thread kept on the CPU it runs on, until the object goes.
class PinnedToThisCpu {
 public:
  PinnedToThisCpu() : cpu_(::sched_getcpu()) {
    ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    ok_ = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
  }
  ~PinnedToThisCpu() { ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_); }
  PinnedToThisCpu(const PinnedToThisCpu&) = delete;
  PinnedToThisCpu& operator=(const PinnedToThisCpu&) = delete;

  bool ok() const { return ok_; }
  int cpu() const { return cpu_; }

 private:
  int cpu_;
  bool ok_ = false;
  cpu_set_t before_{};
};

// A thread on `cpu` under real-time scheduling, started and joined by its owner. On one CPU it
// runs as soon as it can: once the lock it waits for is let go, it takes it before the thread
// that let it go runs on.
class EagerThread {
 public:
  EagerThread(int cpu, std::function<void()> body) : body_(std::move(body)) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    ::pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
    ::pthread_attr_setschedparam(&attr, &param);
    error_ = ::pthread_create(&thread_, &attr, &EagerThread::run, this);
    ::pthread_attr_destroy(&attr);
  }
  ~EagerThread() { join(); }
  EagerThread(const EagerThread&) = delete;
  EagerThread& operator=(const EagerThread&) = delete;

  // 0, or why the thread could not start (EPERM without the right to real-time scheduling).
  int error() const { return error_; }
  void join() {
    if (error_ == 0 && !joined_) ::pthread_join(thread_, nullptr);
    joined_ = true;
  }

 private:
  static void* run(void* self) {
    static_cast<EagerThread*>(self)->body_();
    return nullptr;
  }
  std::function<void()> body_;
  pthread_t thread_{};
  int error_ = 0;
  bool joined_ = false;
};

TEST(RestoreLock, ADeliveryThatStartsAfterTheCopyBackKeepsItsInFlightMark) {
  mirvak::test::PrivateHome home;
  mirvak::test::TempStore live;
  const auto& db = live.db();
  // A backup one migration behind this build, with one pending order: the restore then logs
  // "applying migration" after its copy-back, while it still holds the store.
  const auto older = home.root() / "older.db";
  std::string id;
  {
    auto conn = core::sqlite::Connection::open(older, core::sqlite::open_flags::read_write |
                                                         core::sqlite::open_flags::create);
    const auto migrations = store::builtin_migrations();
    store::run_migrations(conn, migrations.first(migrations.size() - 1));
    id = store::outbox_insert(std::make_shared<store::Db>(std::move(conn)), order("restored")).id;
  }

  // The restore and the delivery share one CPU and the delivery has the higher priority, so it
  // takes the store the moment the restore lets go of it, not when the restore next asks.
  PinnedToThisCpu pinned;
  ASSERT_TRUE(pinned.ok());
  std::mutex started_mutex;
  std::condition_variable started_cv;
  bool started = false;
  std::string mark_error;
  // Joined before the locals its body uses go.
  std::unique_ptr<EagerThread> daemon;
  // The hook refers to this test's locals: gone with them, even when the restore throws.
  struct ClearHook {
    ~ClearHook() { g_hook.set({}, nullptr); }
  } clear_hook;
  g_hook.set("applying migration", [&] {
    if (daemon) return;
    // What the sync daemon does to start a delivery of the restored entry; it waits for the store.
    daemon = std::make_unique<EagerThread>(pinned.cpu(), [&] {
      {
        std::lock_guard lock(started_mutex);
        started = true;
      }
      started_cv.notify_one();
      try {
        store::outbox_mark_in_flight(db, id);
      } catch (const std::exception& e) {
        mark_error = core::error_text(e);
      }
    });
    if (daemon->error() != 0) return;
    // By the time this thread runs again, the delivery has run on until it blocked on the store,
    // which the restore holds.
    std::unique_lock lock(started_mutex);
    started_cv.wait(lock, [&] { return started; });
  });
  restore_backup(db, older.string());
  ASSERT_TRUE(daemon) << "the restore logged no migration";
  ASSERT_EQ(daemon->error(), 0) << "no real-time thread (run as root): " << std::strerror(daemon->error());
  daemon->join();
  ASSERT_EQ(mark_error, "");

  // The delivery began after the copy-back: its mark stands, or the entry would be sent twice.
  EXPECT_EQ(status_of(db, id), "in_flight");
}

}  // namespace
}  // namespace mirvak::backups::test
