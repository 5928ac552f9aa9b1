#include "store/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/test_env.hpp"

namespace mirvak::store {
namespace {

namespace fs = std::filesystem;
namespace log = core::log;
using core::Error;
using core::sqlite::Connection;
using core::sqlite::SqliteError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The db target's records ("LEVEL message"), taken out of the test program's one capture.
std::vector<std::string> db_lines() { return test::capture_log().take(log::targets::db); }

// Keeps only the "applying migration" records, dropping the "opening local database" line, so a
// test can check which migrations ran without caring about the other lines.
std::vector<std::string> applying_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find("applying migration") != std::string::npos) out.push_back(l);
  return out;
}

// One schema_migrations row; applied_at stays as the stored text so its format can be checked.
struct Recorded {
  std::int64_t version;
  std::string name;
  std::string applied_at;
};

// ORDER BY version gives ascending versions whatever order the rows were written in, so results
// compare directly with ElementsAre.
std::vector<Recorded> recorded(Connection& conn) {
  std::vector<Recorded> out;
  auto s = conn.prepare("SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  while (s.step())
    out.push_back({s.row().int64("version"), s.row().text("name"), s.row().text("applied_at")});
  return out;
}

std::vector<std::int64_t> versions(Connection& conn) {
  std::vector<std::int64_t> out;
  for (const auto& r : recorded(conn)) out.push_back(r.version);
  return out;
}

// The name is bound as a parameter and must match exactly; a count of 1 means a table of that name
// exists, and an index or view of the same name does not count.
bool has_table(Connection& conn, const std::string& name) {
  auto s = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  s.bind(1, name);
  s.step();
  return s.row().int64(0) == 1;
}

std::vector<std::string> columns(Connection& conn, const std::string& pragma) {
  std::vector<std::string> out;
  auto s = conn.prepare(pragma);
  while (s.step()) out.push_back(s.row().text("name"));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // The capture is installed first and the level set to Trace so every record reaches it; the data
  // folder is then removed so tests start before first run, and the final db_lines() discards
  // whatever setup itself logged.
  void SetUp() override {
    test::capture_log();
    log::set_max_level(log::LevelFilter::Trace);
    root_ = home_.root();
    fs::remove(data_base());  // MIRVAK_DATA_DIR: not made yet
    db_lines();
  }

  // The same layout the store is expected to use: the data base folder, then "Mirvak POS", then
  // mirvak.db.
  fs::path data_base() const { return home_.data_dir(); }
  fs::path data_dir() const { return data_base() / "Mirvak POS"; }
  fs::path file() const { return data_dir() / "mirvak.db"; }
  // A second connection of the test's own, for setting up and inspecting a store.
  Connection raw_conn() {
    // The folder is made first because SQLite's create flag makes the file but not the folders
    // above it.
    fs::create_directories(data_dir());
    return Connection::open(file(), core::sqlite::open_flags::read_write |
                                        core::sqlite::open_flags::create);
  }

  test::PrivateHome home_;
  // The private home's root, kept for building paths such as xdg-data and the padded folder.
  fs::path root_;
};

TEST_F(StoreTest, FirstStartCreatesTheWholeStore) {
  ASSERT_FALSE(fs::exists(data_base()));
  DbHandle db = open_db();
  const std::string id = ensure_device_id(db);

  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::is_regular_file(file()));
  // The exact order is checked: the opening line with the full path, then migrations 1 to 5, each
  // with its version and name.
  EXPECT_THAT(db_lines(),
              ElementsAre("INFO opening local database at " + file().string(),
                          "INFO applying migration 1: outbox_entries",
                          "INFO applying migration 2: menu_snapshot",
                          "INFO applying migration 3: sync_state",
                          "INFO applying migration 4: device_state",
                          "INFO applying migration 5: bootstrap_done"));

  auto conn = db->lock();
  const auto rows = recorded(*conn);
  ASSERT_EQ(rows.size(), 5u);
  const char* names[] = {"outbox_entries", "menu_snapshot", "sync_state", "device_state",
                         "bootstrap_done"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].name, names[i]);
    // applied_at must parse as RFC 3339 and be written in UTC with a "+00:00" offset rather than
    // "Z".
    EXPECT_TRUE(core::parse_rfc3339(rows[i].applied_at).has_value()) << rows[i].applied_at;
    EXPECT_TRUE(rows[i].applied_at.ends_with("+00:00")) << rows[i].applied_at;
  }

  // Migrations seed a single sync_state row, id 1, online, with no error; the second step
  // returning false shows there is only one row.
  auto sync = conn->prepare("SELECT id, online, last_error FROM sync_state");
  ASSERT_TRUE(sync.step());
  EXPECT_EQ(sync.row().int64("id"), 1);
  EXPECT_EQ(sync.row().int64("online"), 1);
  EXPECT_EQ(sync.row().optional_text("last_error"), std::nullopt);
  EXPECT_FALSE(sync.step());

  // The single device_state row holds the same id ensure_device_id returned, a canonical v4 UUID,
  // with bootstrap still at 0.
  auto device = conn->prepare("SELECT id, device_id, bootstrap_done FROM device_state");
  ASSERT_TRUE(device.step());
  EXPECT_EQ(device.row().int64("id"), 1);
  EXPECT_EQ(device.row().text("device_id"), id);
  EXPECT_TRUE(core::is_canonical_uuid_v4(id)) << id;
  EXPECT_EQ(device.row().int64("bootstrap_done"), 0);
  EXPECT_FALSE(device.step());

  // The tables carry the columns the other modules read by name, in order.
  EXPECT_THAT(columns(*conn, "PRAGMA table_info(outbox_entries)"),
              ElementsAre("id", "idempotency_key", "method", "path", "body_json", "headers_json",
                          "restaurant_id", "created_at", "attempts", "last_attempt_at",
                          "next_attempt_at", "status", "last_error", "synced_at",
                          "server_response"));
  // The pending-outbox index covers status, then next_attempt_at, then created_at, in that order.
  EXPECT_THAT(columns(*conn, "PRAGMA index_info(outbox_pending_next)"),
              ElementsAre("status", "next_attempt_at", "created_at"));
  EXPECT_THAT(columns(*conn, "PRAGMA table_info(menu_snapshot)"),
              ElementsAre("kind", "restaurant_id", "data_json", "fetched_at", "etag"));
  EXPECT_THAT(columns(*conn, "PRAGMA table_info(sync_state)"),
              ElementsAre("id", "online", "last_online_at", "last_offline_at",
                          "last_successful_sync_at", "last_attempt_at", "last_error"));
  EXPECT_THAT(columns(*conn, "PRAGMA table_info(device_state)"),
              ElementsAre("id", "device_id", "bootstrap_done"));
  EXPECT_THAT(columns(*conn, "PRAGMA table_info(schema_migrations)"),
              ElementsAre("version", "name", "applied_at"));

  // The outbox defaults and constraints as later writers rely on them.
  conn->exec(
      "INSERT INTO outbox_entries (id, idempotency_key, method, path, created_at) "
      "VALUES ('e1', 'k1', 'POST', '/api/orders', '2025-03-01T09:15:02+00:00');");
  // Only the required columns were given, so body and headers default to "{}", attempts to 0 and
  // status to pending.
  auto entry = conn->prepare("SELECT * FROM outbox_entries");
  ASSERT_TRUE(entry.step());
  EXPECT_EQ(entry.row().text("body_json"), "{}");
  EXPECT_EQ(entry.row().text("headers_json"), "{}");
  EXPECT_EQ(entry.row().int64("attempts"), 0);
  EXPECT_EQ(entry.row().text("status"), "pending");
  entry.reset();
  // A second entry with a new id but the same key 'k1' breaks the unique key; the message names
  // the table and the column.
  try {
    conn->exec(
        "INSERT INTO outbox_entries (id, idempotency_key, method, path, created_at) "
        "VALUES ('e2', 'k1', 'POST', '/api/orders', '2025-03-01T09:15:02+00:00');");
    ADD_FAILURE() << "duplicate idempotency key stored";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_unique_violation());
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: outbox_entries.idempotency_key");
  }
  EXPECT_THROW(conn->exec("INSERT INTO sync_state (id) VALUES (2);"), SqliteError);
}

// In SQLite terms synchronous 1 is NORMAL and temp_store 2 is MEMORY; mmap_size is in bytes.
TEST_F(StoreTest, PragmasAreInEffect) {
  DbHandle db = open_db();
  auto conn = db->lock();
  struct Case {
    const char* pragma;
    std::string text;
  };
  const Case cases[] = {
      {"PRAGMA journal_mode", "wal"}, {"PRAGMA synchronous", "1"},   {"PRAGMA foreign_keys", "1"},
      {"PRAGMA temp_store", "2"},     {"PRAGMA mmap_size", "30000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    auto s = conn->prepare(c.pragma);
    ASSERT_TRUE(s.step());
    const auto row = s.row();
    // journal_mode answers as text while the others answer as integers, so each value is turned
    // into text by its column type before comparing.
    const std::string value =
        row.type(0) == SQLITE_INTEGER ? std::to_string(row.int64(0)) : row.text(0);
    EXPECT_EQ(value, c.text);
  }
  // The busy wait shows in the pragma of the same name.
  auto busy = conn->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(busy.step());
  // busy_timeout is in milliseconds, so a locked database is waited on for five seconds.
  EXPECT_EQ(busy.row().int64(0), 5000);
}

TEST_F(StoreTest, SecondOpenAppliesNothingAndKeepsTheDeviceId) {
  std::string first_id;
  {
    // The first handle closes at the end of this block, before the second open, so the reopen
    // finds an existing file.
    DbHandle db = open_db();
    first_id = ensure_device_id(db);
  }
  db_lines();
  DbHandle db = open_db();
  // Only the opening line appears: all five versions are already recorded, so nothing is applied
  // again.
  EXPECT_THAT(db_lines(), ElementsAre("INFO opening local database at " + file().string()));
  // Repeated calls return the stored id rather than making a new one.
  EXPECT_EQ(ensure_device_id(db), first_id);
  EXPECT_EQ(ensure_device_id(db), first_id);
  auto conn = db->lock();
  EXPECT_THAT(versions(*conn), ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(StoreTest, StoreAtVersionThreeGetsFourAndFive) {
  {
    Connection conn = raw_conn();
    // Applying only the first three built-in migrations leaves a store at version 3, without the
    // device_state table.
    run_migrations(conn, builtin_migrations().first(3));
    EXPECT_THAT(versions(conn), ElementsAre(1, 2, 3));
    EXPECT_FALSE(has_table(conn, "device_state"));
  }
  db_lines();
  DbHandle db = open_db();
  // Only versions 4 and 5 run, and device_state then gets its row with a fresh v4 id and bootstrap
  // at 0.
  EXPECT_THAT(applying_lines(db_lines()),
              ElementsAre("INFO applying migration 4: device_state",
                          "INFO applying migration 5: bootstrap_done"));
  const std::string id = ensure_device_id(db);
  EXPECT_TRUE(core::is_canonical_uuid_v4(id));

  auto conn = db->lock();
  EXPECT_THAT(versions(*conn), ElementsAre(1, 2, 3, 4, 5));
  auto device = conn->prepare("SELECT device_id, bootstrap_done FROM device_state WHERE id = 1");
  ASSERT_TRUE(device.step());
  EXPECT_EQ(device.row().text("device_id"), id);
  EXPECT_EQ(device.row().int64("bootstrap_done"), 0);
}

TEST_F(StoreTest, StoreRecordedAboveTheNewestIsLeftAlone) {
  {
    Connection conn = raw_conn();
    // The migrations table is built by hand with version 9 as its only record.
    conn.exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "applied_at TEXT NOT NULL);"
        "INSERT INTO schema_migrations VALUES (9, 'future', '2030-01-01T00:00:00+00:00');");
  }
  db_lines();
  DbHandle db = open_db();
  // With 9 recorded, none of versions 1 to 5 run: no lines, no outbox_entries table, and the
  // record stays [9].
  EXPECT_THAT(applying_lines(db_lines()), IsEmpty());
  auto conn = db->lock();
  EXPECT_THAT(versions(*conn), ElementsAre(9));
  EXPECT_FALSE(has_table(*conn, "outbox_entries"));
}

// Each case rewrites the single device_state row with bootstrap at 1; that value is still 1
// afterwards, so ensure_device_id changes at most device_id.
TEST_F(StoreTest, DeviceIdFillsAnEmptyIdAndKeepsAPresentOne) {
  struct Case {
    const char* what;
    const char* stored_sql;  // the stored device_id as an SQL expression
    std::optional<std::string> kept;  // none: a new id replaces it
  };
  // Empty text is replaced with a new v4 id, and a blob is kept and returned as its text; the row
  // is read through CAST AS TEXT so blob and text compare alike.
  const Case cases[] = {
      {"empty text", "''", std::nullopt},
      {"an id of any form", "'device-from-before'", "device-from-before"},
      // Unreadable as text: the stored id still stands and is answered.
      {"an id stored as a blob", "CAST('blob-id' AS BLOB)", "blob-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbHandle db = open_db();
    {
      auto conn = db->lock();
      conn->exec("DELETE FROM device_state;");
      conn->exec(std::string("INSERT INTO device_state (id, device_id, bootstrap_done) VALUES (1, ") +
                 c.stored_sql + ", 1);");
    }
    const std::string id = ensure_device_id(db);
    auto conn = db->lock();
    auto s = conn->prepare(
        "SELECT CAST(device_id AS TEXT) AS device_id, bootstrap_done FROM device_state");
    ASSERT_TRUE(s.step());
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
    } else {
      EXPECT_TRUE(core::is_canonical_uuid_v4(id)) << id;
    }
    EXPECT_EQ(s.row().text("device_id"), id);
    EXPECT_EQ(s.row().int64("bootstrap_done"), 1);
    EXPECT_FALSE(s.step());
  }
}

TEST_F(StoreTest, FailingMigrationLeavesNoRecordAndAUsableConnection) {
  // Migration 2 holds two statements, and its CREATE TABLE b succeeds before the INSERT fails.
  const Migration broken[] = {
      {1, "first", "CREATE TABLE a (x);"},
      {2, "broken", "CREATE TABLE b (x);\nINSERT INTO nosuch VALUES (1);"},
      {3, "later", "CREATE TABLE c (x);"},
  };
  Connection conn = raw_conn();
  try {
    run_migrations(conn, broken);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The chain puts the migration's version and name in front of SQLite's message, and chain_text
    // joins the parts with ": ".
    EXPECT_THAT(e.chain(), ElementsAre("migration 2 (broken) failed", "no such table: nosuch"));
    EXPECT_EQ(e.chain_text(), "migration 2 (broken) failed: no such table: nosuch");
  }
  EXPECT_THAT(applying_lines(db_lines()),
              ElementsAre("INFO applying migration 1: first", "INFO applying migration 2: broken"));
  EXPECT_THAT(versions(conn), ElementsAre(1));
  EXPECT_TRUE(has_table(conn, "a"));
  // Each migration runs as one unit with its record, so the failure also undoes b and stops the
  // run before migration 3.
  EXPECT_FALSE(has_table(conn, "b"));  // rolled back
  EXPECT_FALSE(has_table(conn, "c"));  // never tried
  // autocommit being true shows that no transaction is left open, so the same connection can be
  // used again.
  EXPECT_TRUE(conn.autocommit());

  // Mended, the next run applies what is missing.
  const Migration mended[] = {
      broken[0], {2, "broken", "CREATE TABLE b (x);"}, broken[2]};
  // Version 1 is already recorded and is skipped; only 2 and 3 are applied.
  run_migrations(conn, mended);
  EXPECT_THAT(versions(conn), ElementsAre(1, 2, 3));
  EXPECT_TRUE(has_table(conn, "b"));
  EXPECT_TRUE(has_table(conn, "c"));
}

TEST_F(StoreTest, FailingRecordEndsWithSqlitesErrorAlone) {
  // Both migrations claim version 1, so the second one's table is created but its record breaks
  // the primary key.
  const Migration twice[] = {
      {1, "one", "CREATE TABLE a (x);"},
      {1, "again", "CREATE TABLE b (x);"},
  };
  Connection conn = raw_conn();
  try {
    run_migrations(conn, twice);
    FAIL() << "no error";
  } catch (const SqliteError& e) {
    // This throws a SqliteError whose chain is SQLite's message alone, with no "migration N
    // failed" context in front.
    EXPECT_THAT(e.chain(), ElementsAre("UNIQUE constraint failed: schema_migrations.version"));
  }
  EXPECT_THAT(versions(conn), ElementsAre(1));
  // The migration and its record stand or fall together.
  EXPECT_TRUE(has_table(conn, "a"));
  EXPECT_FALSE(has_table(conn, "b"));
  EXPECT_TRUE(conn.autocommit());
}

TEST_F(StoreTest, DataDirIsTakenWithoutTrimming) {
  // A leading space and a trailing tab are part of the folder name and must stay in it.
  const fs::path base = root_ / " padded dir \t";
  setenv("MIRVAK_DATA_DIR", base.c_str(), 1);
  // db_path uses the variable as given and creates the "Mirvak POS" folder under it; neither the
  // default data folder nor a trimmed name is made.
  EXPECT_EQ(db_path(), base / "Mirvak POS" / "mirvak.db");
  EXPECT_TRUE(fs::is_directory(base / "Mirvak POS"));
  EXPECT_FALSE(fs::exists(root_ / "xdg-data" / "Mirvak POS"));
  EXPECT_FALSE(fs::exists(root_ / "padded dir"));
}

TEST_F(StoreTest, WithoutDataDirTheUserDataFolderIsUsed) {
  // Without the variable the store uses the home's xdg-data folder.
  unsetenv("MIRVAK_DATA_DIR");
  const fs::path expected = root_ / "xdg-data" / "Mirvak POS";
  EXPECT_EQ(db_path(), expected / "mirvak.db");
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(StoreTest, DataDirThatCannotBeMadeIsAnError) {
  const fs::path blocker = root_ / "plain-file";
  // A plain file at the base path makes creating "Mirvak POS" beneath it fail with ENOTDIR.
  std::ofstream(blocker) << "x";
  setenv("MIRVAK_DATA_DIR", blocker.c_str(), 1);
  const std::vector<std::string> expected = {
      "could not create data dir " + (blocker / "Mirvak POS").string(), std::strerror(ENOTDIR)};
  // The unary + turns each captureless lambda into a function pointer so the list has one element
  // type; db_path, open_db and logs_dir all report the same two-part chain.
  for (auto* call : {+[] { db_path(); }, +[] { open_db(); }, +[] { logs_dir(); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), expected);
    }
  }
}

TEST_F(StoreTest, LogsAndBackupsDirsAreMadeBesideTheDatabase) {
  EXPECT_EQ(logs_dir(), data_dir() / "logs");
  EXPECT_TRUE(fs::is_directory(data_dir() / "logs"));
  EXPECT_EQ(backups_dir(), data_dir() / "backups");
  EXPECT_TRUE(fs::is_directory(data_dir() / "backups"));
  // A second call finds them.
  EXPECT_EQ(logs_dir(), data_dir() / "logs");
  EXPECT_EQ(backups_dir(), data_dir() / "backups");
}

TEST_F(StoreTest, LogsAndBackupsDirsReportWhatBlocksThem) {
  struct Case {
    fs::path (*call)();
    const char* folder;
    const char* label;
  };
  // The error labels differ from the folder names: "logs dir" for logs, "backup dir" for backups.
  const Case cases[] = {{logs_dir, "logs", "logs dir"}, {backups_dir, "backups", "backup dir"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / c.folder) << "x";  // a file where the folder belongs
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The second part is the system's own message, so it is only checked to be present.
      ASSERT_EQ(e.chain().size(), 2u);
      EXPECT_EQ(e.chain()[0],
                std::string("could not create ") + c.label + " " + (data_dir() / c.folder).string());
      EXPECT_FALSE(e.chain()[1].empty());
    }
  }
}

TEST_F(StoreTest, OpenFailureNamesThePath) {
  // A folder at the database path makes SQLite's open fail; the chain names the path first, then
  // SQLite's message.
  fs::create_directories(file());  // a folder where the file belongs
  try {
    open_db();
    FAIL() << "opened";
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "failed to open sqlite at " + file().string());
    EXPECT_EQ(e.chain()[1], "unable to open database file");
  }
}

TEST_F(StoreTest, HandleSerialisesItsHolders) {
  DbHandle db = open_db();
  // The lock here is a temporary, so it is released at the end of the statement, before the
  // threads start.
  db->lock()->exec("CREATE TABLE hits (thread INTEGER NOT NULL, n INTEGER NOT NULL);");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the handle; 4 threads times 100 inserts should give 400
    // rows from 4 distinct threads.
    threads.emplace_back([db, t] {
      for (int n = 0; n < 100; ++n) {
        auto conn = db->lock();
        conn->prepare("INSERT INTO hits VALUES (?, ?)").bind_all(t, n).run();
        // changes() is read while the same lock is still held, so it reflects this thread's own
        // insert and no other.
        EXPECT_EQ(conn->changes(), 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto conn = db->lock();
  auto s = conn->prepare("SELECT COUNT(*) AS n, COUNT(DISTINCT thread) AS t FROM hits");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.row().int64("n"), 400);
  EXPECT_EQ(s.row().int64("t"), 4);
}

}  // namespace
}  // namespace mirvak::store
