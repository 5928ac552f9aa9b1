/*
 * Tests the backups module: reason forms and file names, creating and listing backup files,
 * pruning with a total limit and a floor per reason, and restoring a backup over the live store.
 * Command tests go through CommandFixture's ok and rejected, which return a reply or its error
 * text, while others call create_backup, list_backups, prune_backups and restore_backup directly.
 * Restore tests check that a source is validated before anything is copied, that a pre_restore
 * safety snapshot is taken first, that the live handle keeps working afterwards, and how it
 * behaves with a locked source and with writes during a copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "backups/backups.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "store/outbox.hpp"
#include "support/child_process.hpp"
#include "support/command_fixture.hpp"

namespace mirvak::backups::test {
namespace {

using mirvak::test::capture_log;
using mirvak::test::touch;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a query that returns one row and gives back its first column as an integer; the connection
// stays locked until it returns.
std::int64_t count_rows(const store::DbHandle& db, const std::string& sql) {
  auto conn = db->lock();
  auto stmt = conn->prepare(sql);
  EXPECT_TRUE(stmt.step());
  return stmt.row().int64(0);
}

void exec(const store::DbHandle& db, const std::string& sql) { db->lock()->exec(sql); }

// A POST /orders request whose body and idempotency key both hold the key, so rows can be found by
// key later.
store::EnqueueRequest order(std::string key) {
  store::EnqueueRequest r;
  r.method = "POST";
  r.path = "/orders";
  r.body = nlohmann::json{{"k", key}};
  r.idempotency_key = std::move(key);
  return r;
}

// A reason form is lowercased with each character outside letters, digits, "-" and "_" replaced by
// "_": "Pre Update!" gives "pre_update_", and in "a-B.c/d_é9" the ".", the "/" and the two-byte é
// each become one "_", giving "a-b_c_d__9".
TEST(BackupNames, ReasonFormsAndFileName) {
  const struct {
    const char* reason;
    const char* form;
  } cases[] = {
      {"Pre Update!", "pre_update_"}, {"Nightly Run #2", "nightly_run__2"}, {"", ""},
      {"pre_restore", "pre_restore"}, {"a-B.c/d_\xC3\xA9" "9", "a-b_c_d__9"},  // é is one character
  };
  for (const auto& c : cases) EXPECT_EQ(backup_reason_form(c.reason), c.form) << c.reason;
  // The name is "mirvak-", the UTC time in compact form ending in Z with the milliseconds dropped,
  // "-", the reason form, and ".db".
  EXPECT_EQ(backup_file_name(core::from_utc(2025, 3, 1, 14, 5, 9, 123), "Pre Update!"),
            "mirvak-20250301T140509Z-pre_update_.db");
}

using Backups = mirvak::test::CommandFixture;

// The create reply keeps its keys in the order path, filename, bytes, created_at, reason and
// echoes the reason as given, while the listing reads the reason back from the file name, so
// "Nightly Run #2" is listed as "nightly_run__2".
TEST_F(Backups, CreateRepliesTheEntryAndListingReadsTheNameBack) {
  const auto manual = ok("backup_create", {{"args", nlohmann::json::object()}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : manual.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("path", "filename", "bytes", "created_at", "reason"));
  EXPECT_THAT(manual["filename"].get<std::string>(), ::testing::EndsWith("-manual.db"));
  EXPECT_EQ(manual["reason"], "manual");
  EXPECT_EQ(manual["path"], (backups() / manual["filename"].get<std::string>()).string());
  EXPECT_EQ(manual["bytes"].get<std::uint64_t>(), fs::file_size(manual["path"].get<std::string>()));
  EXPECT_TRUE(core::parse_rfc3339(manual["created_at"].get<std::string>()));
  EXPECT_THAT(manual["created_at"].get<std::string>(), ::testing::EndsWith("+00:00"));

  const auto nightly = ok("backup_create", {{"args", {{"reason", "Nightly Run #2"}}}});
  EXPECT_EQ(nightly["reason"], "Nightly Run #2");
  EXPECT_THAT(nightly["filename"].get<std::string>(), ::testing::EndsWith("-nightly_run__2.db"));
  const auto empty = ok("backup_create", {{"args", {{"reason", ""}}}});
  // An empty reason leaves nothing after the last dash.
  EXPECT_THAT(empty["filename"].get<std::string>(), ::testing::EndsWith("Z-.db"));

  const auto listed = ok("backup_list");
  ASSERT_EQ(listed.size(), 3u);
  std::map<std::string, nlohmann::ordered_json> by_name;
  for (const auto& e : listed) by_name[e["filename"].get<std::string>()] = e;
  const auto& n = by_name.at(nightly["filename"].get<std::string>());
  EXPECT_EQ(n["reason"], "nightly_run__2");
  EXPECT_TRUE(std::regex_match(n["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
      << n["created_at"];
  EXPECT_EQ(n["bytes"], nightly["bytes"]);
  EXPECT_EQ(by_name.at(empty["filename"].get<std::string>())["reason"], "");

  // The copy is a whole store: it opens and holds the schema.
  auto copy = core::sqlite::Connection::open(nightly["path"].get<std::string>(), core::sqlite::open_flags::read_only);
  auto stmt = copy.prepare("SELECT COUNT(*) FROM outbox_entries");
  EXPECT_TRUE(stmt.step());
}

TEST_F(Backups, ListingSkipsWhatIsNotABackupAndSortsNewestFirst) {
  // Each of these names lacks part of the pattern: a parseable time, a reason after the time, the
  // .db ending, a valid month, the Z right after the time, or the mirvak- prefix; the directory
  // below matches the pattern but is not a file.
  for (const char* name : {"mirvak-notatime-x.db", "mirvak-.db", "mirvak-20250301T140509Z.db",
                           "mirvak-20250301T140509Z-x.db-wal", "mirvak-20251301T140509Z-x.db",
                           "mirvak-20250301T140509Zjunk-x.db", "other-20250301T140509Z-x.db"})
    touch(backups() / name, "x");
  fs::create_directory(backups() / "mirvak-20250301T140509Z-x.db");
  // Kept are the dashed reason, read as "with-dash" past its first dash, the 5-byte old file, and
  // a symlink to it whose reason is "link"; they are listed newest first.
  touch(backups() / "mirvak-20240101T000000Z-old.db", "12345");
  touch(backups() / "mirvak-20250301T140509Z-with-dash.db");
  fs::create_symlink(backups() / "mirvak-20240101T000000Z-old.db", backups() / "mirvak-20230101T000000Z-link.db");

  const auto listed = list_backups();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].filename, "mirvak-20250301T140509Z-with-dash.db");
  EXPECT_EQ(listed[0].reason, "with-dash");
  EXPECT_EQ(listed[0].created_at, "2025-03-01T14:05:09+00:00");
  EXPECT_EQ(listed[1].filename, "mirvak-20240101T000000Z-old.db");
  EXPECT_EQ(listed[1].bytes, 5u);
  EXPECT_EQ(listed[2].reason, "link");
}

// Backups with the same time keep the order the directory iteration yields, after the newer one.
TEST_F(Backups, EqualTimesKeepTheFolderOrder) {
  for (const char* reason : {"a", "b", "c", "d", "e", "f"})
    touch(backups() / fmt::format("mirvak-20250301T140509Z-{}.db", reason));
  touch(backups() / "mirvak-20260101T000000Z-new.db");
  std::vector<std::string> folder_order;
  for (const auto& e : fs::directory_iterator(backups()))
    if (e.path().filename().string().find("20250301") != std::string::npos)
      folder_order.push_back(e.path().filename().string());
  std::vector<std::string> listed;
  for (const auto& e : list_backups()) listed.push_back(e.filename);
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed.front(), "mirvak-20260101T000000Z-new.db");
  EXPECT_EQ(std::vector<std::string>(listed.begin() + 1, listed.end()), folder_order);
}

// `count` backups one minute apart, oldest first; the first `first_reason_count` get `first_reason`.
void make_backups(const fs::path& dir, int count, int first_reason_count, const std::string& first_reason) {
  // Backup i is stamped i minutes after base, so minute numbers in the prune cases name the files.
  const auto base = core::from_utc(2025, 3, 1, 10, 0, 0);
  for (int i = 0; i < count; ++i)
    touch(dir / backup_file_name(base + std::chrono::minutes(i), i < first_reason_count ? first_reason : "manual"));
}

// Of 25 backups a minute apart, the newest keep_total are kept, plus the newest floor of each
// reason: with 2 pre_update at minutes 0 and 1, keep 20 and floor 2, minutes 5 to 24 and 0, 1 stay
// and 2, 3, 4 go; with keep 0 only minutes 23, 24, 0 and 1 stay, so 21 go.
TEST_F(Backups, PruneKeepsTheNewestAndAFloorPerReason) {
  const struct {
    int pre_update;
    std::uint64_t keep_total, floor;
    std::uint64_t deleted;
    std::vector<int> gone;  // minutes of the deleted backups
  } cases[] = {
      {0, 20, 2, 5, {0, 1, 2, 3, 4}},
      {2, 20, 2, 3, {2, 3, 4}},
      {2, 0, 2, 21, {}},   // only the floor keeps: two of each reason
      {0, 0, 0, 25, {}},   // nothing keeps
      {0, 30, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // The directory is emptied so each case starts from the same 25 files.
    for (const auto& e : fs::directory_iterator(backups())) fs::remove(e.path());
    make_backups(backups(), 25, c.pre_update, "pre_update");
    EXPECT_EQ(prune_backups(c.keep_total, c.floor), c.deleted) << c.keep_total << "/" << c.floor;
    const auto left = list_backups();
    EXPECT_EQ(left.size(), 25 - c.deleted);
    for (int minute : c.gone) {
      const auto name = backup_file_name(core::from_utc(2025, 3, 1, 10, minute, 0),
                                         minute < c.pre_update ? "pre_update" : "manual");
      EXPECT_FALSE(fs::exists(backups() / name)) << name;
    }
    if (c.keep_total == 0 && c.floor == 2) {
      std::vector<std::string> names;
      for (const auto& e : left) names.push_back(e.filename);
      EXPECT_THAT(names, ElementsAre(backup_file_name(core::from_utc(2025, 3, 1, 10, 24, 0), "manual"),
                                     backup_file_name(core::from_utc(2025, 3, 1, 10, 23, 0), "manual"),
                                     backup_file_name(core::from_utc(2025, 3, 1, 10, 1, 0), "pre_update"),
                                     backup_file_name(core::from_utc(2025, 3, 1, 10, 0, 0), "pre_update")));
    }
  }
  // Each pruned file is logged with its size.
  const auto logged = capture_log().take(core::log::targets::backups);
  EXPECT_THAT(logged, ::testing::Contains(StartsWith("INFO pruned backup mirvak-20250301T100000Z-manual.db (0 bytes)")));
}

// args is required even when empty, restore needs path, and a negative keep_total is rejected. The
// defaults take 25 down to 20, deleting 5, and the next call, keeping 10 with no floor, deletes 10
// of those 20.
TEST_F(Backups, CommandArguments) {
  make_backups(backups(), 25, 0, "");
  EXPECT_EQ(rejected("backup_prune"), "command backup_prune missing required key args");
  EXPECT_EQ(rejected("backup_create"), "command backup_create missing required key args");
  EXPECT_EQ(rejected("backup_restore", {{"args", nlohmann::json::object()}}),
            "invalid args `args` for command `backup_restore`: missing field `path`");
  EXPECT_THAT(rejected("backup_prune", {{"args", {{"keep_total", -1}}}}), HasSubstr("expected u64"));
  EXPECT_EQ(ok("backup_prune", {{"args", nlohmann::json::object()}}), nlohmann::ordered_json({{"deleted", 5}}));
  EXPECT_EQ(ok("backup_prune", {{"args", {{"keep_total", 10}, {"floor_per_reason", 0}}}}),
            nlohmann::ordered_json({{"deleted", 10}}));
}

// The new pre_update backup makes 26 files, and pruning with the defaults leaves 20.
TEST_F(Backups, BeforeUpdateBacksUpThenPrunes) {
  make_backups(backups(), 25, 0, "");
  const auto entry = ok("backup_before_update");
  EXPECT_EQ(entry["reason"], "pre_update");
  EXPECT_TRUE(fs::exists(entry["path"].get<std::string>()));
  // The new one and the 19 newest old ones are kept, and two of every reason anyway.
  EXPECT_EQ(list_backups().size(), 20u);
}

// Restore takes a pre_restore snapshot of the live store, then copies the chosen file over it: the
// live store drops to its one backed-up row while the snapshot holds both, and the only backups
// listed are the chosen one and the snapshot.
TEST_F(Backups, RestoreCopiesTheFileOverTheLiveStore) {
  store::outbox_insert(db(), order("kept"));
  const auto chosen = create_backup(db(), "chosen");
  store::outbox_insert(db(), order("after-backup"));
  ASSERT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries"), 2);

  const auto reply = ok("backup_restore", {{"args", {{"path", chosen.path}}}});
  const auto& safety = reply["safety_snapshot"];
  EXPECT_EQ(safety["reason"], "pre_restore");
  EXPECT_THAT(safety["filename"].get<std::string>(), ::testing::EndsWith("-pre_restore.db"));
  EXPECT_EQ(list_backups().size(), 2u);

  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries"), 1);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries WHERE idempotency_key = 'kept'"), 1);
  // The safety copy holds what was live before.
  auto before = store::open_db_at(safety["path"].get<std::string>());
  EXPECT_EQ(count_rows(before, "SELECT COUNT(*) FROM outbox_entries"), 2);
  // The live store goes on without a reopen, through its cached statements too.
  store::outbox_insert(db(), order("after-restore"));
  EXPECT_EQ(store::outbox_stats(db()).pending, 2);
  EXPECT_THAT(capture_log().take(core::log::targets::backups),
              ::testing::Contains("INFO restore: took safety snapshot " + safety["filename"].get<std::string>() +
                                  " before overwriting live db"));
}

// A missing source is refused with its path and no snapshot is taken.
TEST_F(Backups, RestoreOfAMissingPathChangesNothing) {
  const std::string missing = (home.root() / "nowhere" / "x.db").string();
  EXPECT_EQ(rejected("backup_restore", {{"args", {{"path", missing}}}}), "backup file not found: " + missing);
  EXPECT_TRUE(list_backups().empty());
}

// A store file of this system at `path`, changed by `sql` once it holds every table.
void make_store(const fs::path& path, const std::string& sql = {}) {
  // A full store via open_db_at with one outbox row named after the file, then changed by the
  // given SQL.
  auto made = store::open_db_at(path);
  store::outbox_insert(made, order("from-" + path.filename().string()));
  if (!sql.empty()) exec(made, sql);
}

// Overwrites one page in the middle of a database file with noise.
void damage_middle_page(const fs::path& path) {
  // The page size is read from the two big-endian bytes at offset 16 of the SQLite header, then
  // the page at half the page count is overwritten with one repeated byte; at least five pages are
  // required.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[18];
  f.read(reinterpret_cast<char*>(header), sizeof header);
  const std::size_t page_size = header[16] << 8 | header[17];
  const std::size_t pages = fs::file_size(path) / page_size;
  ASSERT_GT(pages, 4u);
  f.seekp(static_cast<std::streamoff>(pages / 2 * page_size));
  f << std::string(page_size, '\xA5');
}

// What a test compares of the live store before and after a refused restore.
std::string live_state(const store::DbHandle& db) {
  // Integrity check, outbox keys, device ID and newest schema version joined by "|", so one string
  // comparison covers all four.
  auto conn = db->lock();
  std::string out;
  for (const char* sql : {"PRAGMA integrity_check", "SELECT group_concat(idempotency_key) FROM outbox_entries",
                          "SELECT device_id FROM device_state",
                          "SELECT CAST(MAX(version) AS TEXT) FROM schema_migrations"}) {
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.step()) << sql;
    out += stmt.row().optional_text(0).value_or("NULL") + '|';
  }
  return out;
}

TEST_F(Backups, RestoreRefusesASourceThatIsNotAWholeStoreItKnows) {
  // 300 rows with 600-byte bodies make the store span many pages, so its backup has a middle page
  // to damage.
  for (int i = 0; i < 300; ++i) {
    auto r = order("live-" + std::to_string(i));
    r.body = nlohmann::json{{"note", std::string(600, 'n')}};
    store::outbox_insert(db(), r);
  }
  store::ensure_device_id(db());
  const std::string before = live_state(db());
  ASSERT_THAT(before, StartsWith("ok|live-0,"));

  // The newest version this build knows; future.db claims one more.
  const std::int64_t known = store::builtin_migrations().back().version;
  const fs::path src = home.root() / "sources";
  fs::create_directory(src);
  fs::create_directory(src / "a-folder");
  touch(src / "notes.db", std::string(8192, 'x'));
  touch(src / "empty.db");
  {
    auto other = core::sqlite::Connection::open(src / "other.db", core::sqlite::open_flags::read_write |
                                                                      core::sqlite::open_flags::create);
    other.exec("CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('hello');");
  }
  make_store(src / "no-device.db", "DROP TABLE device_state");
  make_store(src / "no-column.db", "ALTER TABLE outbox_entries DROP COLUMN server_response");
  make_store(src / "future.db", fmt::format("INSERT INTO schema_migrations VALUES ({}, 'future', 'x')", known + 1));
  // A listed backup of the live store with one damaged page.
  const BackupEntry damaged = create_backup(db(), "damaged");
  ASSERT_NO_FATAL_FAILURE(damage_middle_page(damaged.path));

  const struct {
    std::string path;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {damaged.path, "backup source failed the integrity check: " + damaged.path + ": "},
      {(src / "other.db").string(),
       "backup source lacks the store's tables: " + (src / "other.db").string() + ": missing table schema_migrations"},
      {(src / "future.db").string(), fmt::format("backup source has schema version {}, newer than this build knows "
                                                 "({}): {}",
                                                 known + 1, known, (src / "future.db").string())},
      {(src / "no-device.db").string(), "backup source lacks the store's tables: " +
                                            (src / "no-device.db").string() + ": missing table device_state"},
      {(src / "no-column.db").string(), "backup source lacks the store's tables: " +
                                            (src / "no-column.db").string() +
                                            ": missing column outbox_entries.server_response"},
      {(src / "empty.db").string(), "backup source is empty: " + (src / "empty.db").string()},
      {(src / "notes.db").string(),
       "backup source is not a SQLite database: " + (src / "notes.db").string() + ": file is not a database"},
      {(src / "a-folder").string(), "could not open backup source read-only " + (src / "a-folder").string() + ": "},
  };
  for (const auto& c : cases) {
    const auto text = rejected("backup_restore", {{"args", {{"path", c.path}}}});
    // Expected texts ending in ": " are checked as a prefix, since the rest comes from the
    // database or the file system.
    if (c.error.ends_with(": "))
      EXPECT_THAT(text, StartsWith(c.error));
    else
      EXPECT_EQ(text, c.error);
    // Refused before anything is copied: no safety copy either, and the live store as it was.
    std::vector<std::string> listed;
    for (const auto& e : list_backups()) listed.push_back(e.filename);
    EXPECT_THAT(listed, ElementsAre(damaged.filename)) << c.path;
    EXPECT_EQ(live_state(db()), before) << c.path;
  }
  // The live store still accepts writes after all the refusals.
  store::outbox_insert(db(), order("still-usable"));
}

// A store migrated only through the first three migrations is restored and brought up to the
// newest version, keeping its old row and getting a device_state row with bootstrap_done 0.
TEST_F(Backups, RestoreOfAnOlderStoreGivesItThisBuildsTables) {
  const fs::path old_store = home.root() / "old.db";
  {
    auto conn = core::sqlite::Connection::open(old_store, core::sqlite::open_flags::read_write |
                                                             core::sqlite::open_flags::create);
    store::run_migrations(conn, store::builtin_migrations().first(3));
    conn.exec("INSERT INTO outbox_entries (id, idempotency_key, method, path, created_at) "
              "VALUES ('e1', 'old-key', 'POST', '/orders', '2025-03-01T10:00:00+00:00')");
  }
  ok("backup_restore", {{"args", {{"path", old_store.string()}}}});
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries WHERE idempotency_key = 'old-key'"), 1);
  EXPECT_EQ(count_rows(db(), "SELECT MAX(version) FROM schema_migrations"),
            store::builtin_migrations().back().version);
  EXPECT_FALSE(store::ensure_device_id(db()).empty());
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM device_state WHERE bootstrap_done = 0"), 1);
}

// A row in flight when the backup was taken comes back due now, beside the waiting one, and none
// stays in_flight.
TEST_F(Backups, RestoreSendsWhatTheBackupCaughtInFlightAgainAtOnce) {
  const auto delivering = store::outbox_insert(db(), order("delivering"));
  store::outbox_insert(db(), order("waiting"));
  store::outbox_mark_in_flight(db(), delivering.id);
  const auto chosen = create_backup(db(), "chosen");
  store::outbox_mark_synced(db(), delivering.id, core::now(), "{}");

  ok("backup_restore", {{"args", {{"path", chosen.path}}}});
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries WHERE status = 'in_flight'"), 0);
  std::vector<std::string> due;
  for (const auto& e : store::outbox_due_batch(db(), core::now(), 10)) due.push_back(e.idempotency_key);
  EXPECT_THAT(due, ::testing::UnorderedElementsAre("delivering", "waiting"));
}

// Both restores fall in the same second, yet each snapshot gets its own name and holds the row
// written just before it, and the live store holds only the chosen row.
TEST_F(Backups, TwoRestoresWithinOneSecondKeepBothSafetyCopies) {
  store::outbox_insert(db(), order("chosen"));
  const auto chosen = create_backup(db(), "chosen");
  store::outbox_insert(db(), order("first"));
  // Start just after a second begins, so that both restores fall in it unless one waits.
  std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                std::chrono::seconds(1) + std::chrono::milliseconds(5));
  const auto one = restore_backup(db(), chosen.path);
  store::outbox_insert(db(), order("second"));
  const auto two = restore_backup(db(), chosen.path);

  EXPECT_NE(one.filename, two.filename);
  EXPECT_EQ(list_backups().size(), 3u);
  auto first_copy = store::open_db_at(one.path);
  EXPECT_EQ(count_rows(first_copy, "SELECT COUNT(*) FROM outbox_entries WHERE idempotency_key = 'first'"), 1);
  auto second_copy = store::open_db_at(two.path);
  EXPECT_EQ(count_rows(second_copy, "SELECT COUNT(*) FROM outbox_entries WHERE idempotency_key = 'second'"), 1);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries"), 1);
}

TEST_F(Backups, RestoreOfAFileAnotherProgramHoldsLockedFailsInsteadOfWaiting) {
  store::outbox_insert(db(), order("live"));
  const fs::path source = home.root() / "held.db";
  make_store(source);
  const fs::path ready = home.root() / "held.ready";
  // The child holds the source locked and then creates the ready file, which the loop waits up to
  // 10 seconds for.
  mirvak::test::ChildProcess holder(MIRVAK_LOCK_HOLDER, {source.string(), ready.string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));

  auto restore = std::async(std::launch::async, [&]() -> std::string {
    try {
      restore_backup(db(), source.string());
      return "restored";
    } catch (const core::Error& e) {
      return e.chain_text();
    }
  });
  // If the restore is still running after 20 seconds it is waiting on the lock, so the holder is
  // killed to end it and the test fails.
  if (restore.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    holder.kill9();  // lets the restore end
    restore.wait();
    FAIL() << "the restore waited for the lock holder";
  }
  // The locked source gives this error, with no snapshot taken and the live store unchanged.
  EXPECT_EQ(restore.get(), "the backup file is in use by another program");
  EXPECT_TRUE(list_backups().empty());
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries WHERE idempotency_key = 'live'"), 1);
}

TEST_F(Backups, AnInsertWaitsForTheWholeCopyThenSucceeds) {
  exec(db(), "CREATE TABLE filler (b BLOB)");
  // 32 blobs of 1 MiB make the copy long enough to overlap the insert.
  for (int i = 0; i < 32; ++i) exec(db(), "INSERT INTO filler VALUES (zeroblob(1048576))");

  std::atomic<bool> done{false};
  BackupEntry entry;
  std::thread backup([&] {
    entry = create_backup(db(), "big");
    done = true;
  });
  // The copy's file appears once the copy holds the store's lock.
  while (fs::is_empty(backups()) && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto insert_started = std::chrono::steady_clock::now();
  const auto response = store::outbox_insert(db(), order("during-backup"));
  const auto insert_ended = std::chrono::steady_clock::now();
  // Read right after the insert returns: true means the insert waited for the whole copy.
  const bool backup_done_when_insert_returned = done;
  backup.join();

  EXPECT_FALSE(response.id.empty());
  // More than 30 MB in steps of 256 pages with 25 ms pauses: the insert waited for all of it.
  EXPECT_GT(insert_ended - insert_started, std::chrono::milliseconds(200));
  EXPECT_TRUE(backup_done_when_insert_returned);
  auto copy = store::open_db_at(entry.path);
  // The copy holds the filler but not the insert, which reached only the live store.
  EXPECT_EQ(count_rows(copy, "SELECT COUNT(*) FROM filler"), 32);
  EXPECT_EQ(count_rows(copy, "SELECT COUNT(*) FROM outbox_entries"), 0);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM outbox_entries"), 1);
  EXPECT_GT(entry.bytes, 32u * 1024 * 1024);
}

}  // namespace
}  // namespace mirvak::backups::test
