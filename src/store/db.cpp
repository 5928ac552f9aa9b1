#include "store/db.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace mirvak::store {

namespace fs = std::filesystem;
namespace log = core::log;
using core::Error;
using core::sqlite::Connection;
using core::sqlite::SqliteError;

namespace {

// run_migrations skips every version at or below the highest recorded one, so a new change is
// appended with a larger version, and editing an applied entry changes nothing on databases that
// recorded it. Version 3 seeds the one sync_state row its CHECK allows.
constexpr Migration kMigrations[] = {
    {1, "outbox_entries",
     R"sql(CREATE TABLE outbox_entries (
  id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  body_json TEXT NOT NULL DEFAULT '{}',
  headers_json TEXT NOT NULL DEFAULT '{}',
  restaurant_id TEXT,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT,
  next_attempt_at TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT,
  synced_at TEXT,
  server_response TEXT
);
CREATE INDEX outbox_pending_next ON outbox_entries (status, next_attempt_at, created_at);)sql"},
    {2, "menu_snapshot",
     R"sql(CREATE TABLE menu_snapshot (
  kind TEXT PRIMARY KEY,
  restaurant_id TEXT NOT NULL,
  data_json TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  etag TEXT
);)sql"},
    {3, "sync_state",
     R"sql(CREATE TABLE sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  online INTEGER NOT NULL DEFAULT 1,
  last_online_at TEXT,
  last_offline_at TEXT,
  last_successful_sync_at TEXT,
  last_attempt_at TEXT,
  last_error TEXT
);
INSERT INTO sync_state (id) VALUES (1);)sql"},
    {4, "device_state",
     R"sql(CREATE TABLE device_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  device_id TEXT NOT NULL
);)sql"},
    {5, "bootstrap_done",
     R"sql(ALTER TABLE device_state ADD COLUMN bootstrap_done INTEGER NOT NULL DEFAULT 0;)sql"},
};

constexpr const char* kCreateMigrationsTable = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL
);)sql";

// Makes `dir` with any missing parents; `what` names it in the error.
void make_dir(const fs::path& dir, std::string_view what) {
  // The error_code overload reports failure in ec; a folder that already exists leaves ec clear.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::with_cause(fmt::format("could not create {} {}", what, dir.string()),
                                  ec.message());
}

// Resolves db_path again, which also makes the data folder, then makes the named folder beside the
// database file.
fs::path beside_db(const char* name, std::string_view what) {
  const fs::path db = db_path();
  const fs::path parent = db.parent_path();
  if (parent.empty()) throw Error("db path has no parent");
  fs::path dir = parent / name;
  make_dir(dir, what);
  return dir;
}

// COALESCE answers 0 for an empty table, and 0 makes run_migrations attempt every migration.
std::int64_t recorded_version(Connection& conn) {
  try {
    auto stmt = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!stmt.step()) return 0;
    return stmt.row().int64(0);
  } catch (const Error&) {
    // An unreadable record means "start from the first migration".
    return 0;
  }
}

// Answers nullopt when there is no row or the query throws core::Error; the caller's SQL decides
// whether the value is cast to text.
std::optional<std::string> stored_device_id(Connection& conn, const char* sql) {
  try {
    auto stmt = conn.prepare(sql);
    if (!stmt.step()) return std::nullopt;
    return stmt.row().optional_text("device_id");
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

// The variable wins over the OS folder: for example MIRVAK_DATA_DIR=/srv/pos gives /srv/pos/Mirvak
// POS/mirvak.db.
fs::path db_path() {
  fs::path base;
  if (auto dir = core::env_raw("MIRVAK_DATA_DIR")) {
    base = fs::path(*dir);
  } else if (auto roaming = core::roaming_data_dir()) {
    base = *roaming;
  } else {
    throw Error("could not resolve OS data directory — set MIRVAK_DATA_DIR to override");
  }
  const fs::path folder = base / "Mirvak POS";
  make_dir(folder, "data dir");
  return folder / "mirvak.db";
}

fs::path logs_dir() { return beside_db("logs", "logs dir"); }

fs::path backups_dir() { return beside_db("backups", "backup dir"); }

std::span<const Migration> builtin_migrations() { return kMigrations; }

void run_migrations(Connection& conn) { run_migrations(conn, builtin_migrations()); }

void run_migrations(Connection& conn, std::span<const Migration> migrations) {
  conn.exec(kCreateMigrationsTable);
  const std::int64_t current = recorded_version(conn);

  // Example: with recorded version 3 and versions 1 to 5, this applies 4 then 5; a failure stops
  // the loop, and earlier versions stay committed.
  for (const Migration& m : migrations) {
    if (m.version <= current) continue;
    log::info(log::targets::db, "applying migration {}: {}", m.version, m.name);
    // The record is written inside the migration's own transaction: a crash between the
    // two would otherwise leave an applied migration unrecorded, and every later start
    // would fail re-creating its tables.
    auto rollback = [&conn] {
      // autocommit on means no transaction is open, because BEGIN failed or SQLite already undid
      // it, so a ROLLBACK would only fail.
      if (!conn.autocommit()) {
        // The migration's own failure is what the caller needs to see.
        try {
          conn.exec("ROLLBACK;");
        } catch (const Error& e) {
          log::ignored(log::targets::db, "roll back the failed migration", e);
        }
      }
    };
    try {
      // BEGIN and the migration share one exec; if a later statement fails, the open transaction
      // holds the earlier ones until rollback undoes them.
      conn.exec(fmt::format("BEGIN;\n{}\n", m.sql));
    } catch (const SqliteError& e) {
      rollback();
      throw Error(fmt::format("migration {} ({}) failed", m.version, m.name), e);
    }
    try {
      auto record =
          conn.prepare("INSERT INTO schema_migrations(version, name, applied_at) VALUES (?, ?, ?)");
      record.bind_all(m.version, m.name, core::to_stored_time(core::now()));
      record.run();
      conn.exec("COMMIT;");
    } catch (const SqliteError&) {
      rollback();
      // Rethrows the SqliteError unwrapped.
      throw;
    }
  }
}

DbHandle open_db() { return open_db_at(db_path()); }

// The create flag makes the file, not its folder; with no_mutex, only the Db lock serializes use
// of the connection.
DbHandle open_db_at(const fs::path& path) {
  log::info(log::targets::db, "opening local database at {}", path.string());
  namespace flags = core::sqlite::open_flags;
  std::optional<Connection> conn;
  try {
    conn.emplace(Connection::open(path, flags::read_write | flags::create | flags::uri |
                                            flags::no_mutex));
    // Waits up to five seconds for a lock held by another connection before a statement reports
    // busy.
    conn->busy_timeout(std::chrono::milliseconds(5000));
  } catch (const SqliteError& e) {
    throw Error(fmt::format("failed to open sqlite at {}", path.string()), e);
  }

  // WAL lets readers continue while a write is in progress, and with it synchronous NORMAL skips
  // an fsync on each commit.
  conn->exec("PRAGMA journal_mode = WAL;");
  conn->exec("PRAGMA synchronous = NORMAL;");
  // Foreign keys are enforced per connection and are off by default in SQLite.
  conn->exec("PRAGMA foreign_keys = ON;");
  conn->exec("PRAGMA temp_store = MEMORY;");
  conn->exec("PRAGMA mmap_size = 30000000;");

  run_migrations(*conn);
  return std::make_shared<Db>(std::move(*conn));
}

// The lock is held from the first read through the upsert and re-read, so two callers cannot store
// different ids.
std::string ensure_device_id(const DbHandle& db) {
  auto conn = db->lock();
  if (auto id = stored_device_id(*conn, "SELECT device_id FROM device_state WHERE id = 1");
      id && !id->empty())
    return *id;

  std::string id = core::uuid_v4();
  // Inserts row 1, or replaces its device_id only when that is NULL or empty, so a non-empty
  // stored id is never overwritten.
  auto upsert = conn->prepare(
      "INSERT INTO device_state (id, device_id) VALUES (1, ?1) "
      "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id "
      "WHERE device_state.device_id IS NULL OR device_state.device_id = ''");
  upsert.bind(1, id);
  upsert.run();
  if (conn->changes() == 0) {
    // The row keeps an id that did not read as text: that stored id stays the
    // device's, so answer it rather than one that was never stored.
    if (auto kept = stored_device_id(
            *conn, "SELECT CAST(device_id AS TEXT) AS device_id FROM device_state WHERE id = 1");
        kept && !kept->empty())
      return *kept;
  }
  return id;
}

}  // namespace mirvak::store
