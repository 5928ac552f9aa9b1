/*
 * Tests the SQLite wrapper: Connection, Statement with its bindings and row reads, SqliteError
 * messages and codes, the statement cache, moves and online Backup. SqliteTest opens a file
 * database in a temporary folder for each test, with a table t whose columns give a unique text
 * key, a NOT NULL text, a nullable text, an integer and a real; tests prepare statements on that
 * connection, step them and read rows by index or name. TearDown closes the connection at the end
 * of each test.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace mirvak::core::sqlite {
namespace {

namespace fs = std::filesystem;
// no_mutex opens the connection without SQLite's own serializing mutex; each test uses it from a
// single thread.
constexpr int kFileFlags = open_flags::read_write | open_flags::create | open_flags::no_mutex;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional lets SetUp open the connection after fixture construction, TearDown close it,
    // and a test move it out.
    conn_.emplace(Connection::open(dir_ / "test.db", kFileFlags));
    conn_->exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT UNIQUE, status TEXT NOT NULL, "
        "etag TEXT, attempts INTEGER, ratio REAL);");
  }
  void TearDown() override { conn_.reset(); }
  Connection& conn() { return *conn_; }

  mirvak::test::TempDir temp_;
  // Initialized from temp_, which is declared above it and so is constructed first.
  fs::path dir_ = temp_.path();
  std::optional<Connection> conn_;
};

TEST_F(SqliteTest, BindsAndReadsColumnsByIndexAndName) {
  auto insert = conn().prepare(
      "INSERT INTO t (k, status, etag, attempts, ratio) VALUES (?1, ?2, ?3, ?4, ?5)");
  EXPECT_EQ(insert.parameter_count(), 5);
  // bind_all binds its arguments to parameters 1 onward in order; an empty optional binds NULL.
  insert.bind_all(std::string("a"), "pending", std::optional<std::string>{}, std::int64_t{3}, 0.5);
  insert.run();
  EXPECT_EQ(conn().changes(), 1);
  const auto first_rowid = conn().last_insert_rowid();

  // Reuse after reset: bindings kept unless cleared.
  insert.reset();
  // bind returns the statement so calls chain; parameters 2 and 5 keep "pending" and 0.5 from the
  // first insert, as the select below shows.
  insert.bind(1, "b").bind(3, std::optional<std::string>("W/\"x\"")).bind(4, 7);
  insert.run();
  // The integer primary key takes the next rowid, one above the first row.
  EXPECT_EQ(conn().last_insert_rowid(), first_rowid + 1);

  // Ordered by k, so row "a" is read before row "b".
  auto select = conn().prepare("SELECT k, status, etag, attempts, ratio AS Ratio FROM t ORDER BY k");
  ASSERT_TRUE(select.step());
  auto row = select.row();
  EXPECT_EQ(row.column_count(), 5);
  EXPECT_EQ(row.column_name(4), "Ratio");
  EXPECT_EQ(row.column_index("ratio"), 4);  // names compare without ASCII case
  EXPECT_EQ(row.text(0), "a");
  EXPECT_EQ(row.text("status"), "pending");
  // optional_text gives nullopt for NULL, where text() would throw.
  EXPECT_EQ(row.optional_text("etag"), std::nullopt);
  EXPECT_TRUE(row.is_null("etag"));
  EXPECT_EQ(row.int64("attempts"), 3);
  EXPECT_EQ(row.optional_int64("attempts"), std::optional<std::int64_t>(3));
  EXPECT_DOUBLE_EQ(row.real("RATIO"), 0.5);

  ASSERT_TRUE(select.step());
  row = select.row();
  EXPECT_EQ(row.text("k"), "b");
  EXPECT_EQ(row.text("status"), "pending");
  EXPECT_EQ(row.optional_text("etag"), std::optional<std::string>("W/\"x\""));
  EXPECT_EQ(row.int64(3), 7);
  EXPECT_DOUBLE_EQ(row.real(4), 0.5);
  EXPECT_FALSE(select.step());
  // Once step returns false there is no current row, and row() throws.
  EXPECT_THROW(select.row(), SqliteError);
}

TEST_F(SqliteTest, TextKeepsEmbeddedBytesAndEmptyText) {
  // Six bytes holding a NUL and a UTF-8 sequence; the length constructor keeps the NUL that a C
  // string would end at.
  const std::string bytes("a\0b\xe2\x80\xa6", 6);
  conn().prepare("INSERT INTO t (k, status) VALUES (?, ?)").bind_all(bytes, "").run();
  auto s = conn().prepare("SELECT k, status FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.row().text("k"), bytes);
  EXPECT_EQ(s.row().text("status"), "");
  // An empty string is stored as empty text, not NULL, so optional_text gives "".
  EXPECT_EQ(s.row().optional_text("status"), std::optional<std::string>(""));
}

TEST_F(SqliteTest, StrictReadsRefuseWrongTypesAndUnknownColumns) {
  conn().exec("INSERT INTO t (k, status, attempts) VALUES ('a', 'x', 2);");
  auto s = conn().prepare("SELECT k, status, etag, attempts FROM t");
  ASSERT_TRUE(s.step());
  const auto row = s.row();

  struct Case {
    const char* what;
    std::function<void()> read;
    int code;
  };
  // Reads never convert between types: NULL, integer and text each fail with SQLITE_MISMATCH when
  // read as another type, and an unknown name or index 4 of a four-column select fail with
  // SQLITE_RANGE.
  const Case cases[] = {
      {"NULL as text", [&] { (void)row.text("etag"); }, SQLITE_MISMATCH},
      {"NULL as integer", [&] { (void)row.int64("etag"); }, SQLITE_MISMATCH},
      {"integer as text", [&] { (void)row.text("attempts"); }, SQLITE_MISMATCH},
      {"text as integer", [&] { (void)row.optional_int64("k"); }, SQLITE_MISMATCH},
      {"unknown name", [&] { (void)row.text("nope"); }, SQLITE_RANGE},
      {"index past the end", [&] { (void)row.text(4); }, SQLITE_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.read();
      ADD_FAILURE() << "no error";
    } catch (const SqliteError& e) {
      // extended_code tells a type mismatch from a range error.
      EXPECT_EQ(e.extended_code(), c.code) << e.message();
    }
  }
  // An integer widens to a real.
  EXPECT_DOUBLE_EQ(row.real("attempts"), 2.0);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesMessageAndCode) {
  conn().exec("INSERT INTO t (k, status) VALUES ('dup', 'x');");

  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
    int code;
    bool unique;
  };
  // message is SQLite's own text and code the extended code; is_unique_violation holds for UNIQUE
  // and PRIMARY KEY failures but not for NOT NULL.
  const Case cases[] = {
      {"syntax error at prepare", [&] { conn().prepare("SELEC 1"); },
       "near \"SELEC\": syntax error", SQLITE_ERROR, false},
      {"unknown table in a batch", [&] { conn().exec("SELECT 1; SELECT * FROM nope;"); },
       "no such table: nope", SQLITE_ERROR, false},
      {"unique violation at step",
       [&] { conn().prepare("INSERT INTO t (k, status) VALUES ('dup', 'y')").run(); },
       "UNIQUE constraint failed: t.k", SQLITE_CONSTRAINT_UNIQUE, true},
      {"primary key violation in a batch",
       [&] { conn().exec("INSERT INTO t (id, status) SELECT id, 'z' FROM t;"); },
       "UNIQUE constraint failed: t.id", SQLITE_CONSTRAINT_PRIMARYKEY, true},
      {"not null violation",
       [&] { conn().prepare("INSERT INTO t (k, status) VALUES ('n', NULL)").run(); },
       "NOT NULL constraint failed: t.status", SQLITE_CONSTRAINT_NOTNULL, false},
      {"bind index out of range", [&] { conn().prepare("SELECT ?").bind(2, 1); },
       "column index out of range", SQLITE_RANGE, false},
      {"two statements in one prepare", [&] { conn().prepare("SELECT 1; SELECT 2"); },
       "more than one SQL statement in the text", SQLITE_MISUSE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.chain_text(), c.message);
      EXPECT_EQ(e.extended_code(), c.code);
      EXPECT_EQ(e.is_unique_violation(), c.unique);
      // Callers wrap SQLite's text with their own context.
      EXPECT_EQ(Error("insert failed", e).chain_text(), "insert failed: " + c.message);
    }
  }
  // The connection stays usable and the failed statements changed nothing.
  auto count = conn().prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.step());
  // Only the 'dup' row inserted at the start is there.
  EXPECT_EQ(count.row().int64(0), 1);
  // Trailing blanks and comments are not a second statement.
  EXPECT_NO_THROW(conn().prepare("SELECT 1;  \n -- done\n"));
}

TEST_F(SqliteTest, OpenFailureCarriesSqlitesMessage) {
  try {
    // The folder "missing" does not exist, so the file cannot be created even with the create
    // flag.
    Connection::open(dir_ / "missing" / "x.db", kFileFlags);
    FAIL() << "opened";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.message(), "unable to open database file");
    EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
  }
}

TEST_F(SqliteTest, ExecRunsTheTextAsItStands) {
  // No transaction is added: a failure mid-batch keeps the statements before it.
  EXPECT_THROW(conn().exec("INSERT INTO t (status) VALUES ('one'); INSERT INTO nope VALUES (1);"),
               SqliteError);
  // The failed batch left no transaction open.
  EXPECT_TRUE(conn().autocommit());
  conn().exec("BEGIN;");
  EXPECT_FALSE(conn().autocommit());
  conn().exec("ROLLBACK;");
  auto s = conn().prepare("SELECT status FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.row().text("status"), "one");
  EXPECT_FALSE(s.step());
}

TEST_F(SqliteTest, CachedStatementIsReusedResetAndCleared) {
  const char* sql = "SELECT ?1 AS v";
  // cached returns a statement kept by the connection under its SQL text, so the reference stays
  // valid across calls.
  Statement& first = conn().cached(sql);
  first.bind(1, 42);
  ASSERT_TRUE(first.step());
  EXPECT_EQ(first.row().int64("v"), 42);

  Statement& again = conn().cached(sql);
  EXPECT_EQ(&again, &first);
  ASSERT_TRUE(again.step());  // reset, bindings cleared
  EXPECT_TRUE(again.row().is_null("v"));
}

TEST_F(SqliteTest, MovedConnectionKeepsItsHandle) {
  sqlite3* raw = conn().raw();
  // Moving leaves the source with a null handle and hands the same sqlite3 pointer to the new
  // object.
  Connection moved = std::move(*conn_);
  EXPECT_EQ(conn_->raw(), nullptr);
  EXPECT_EQ(moved.raw(), raw);
  moved.exec("INSERT INTO t (status) VALUES ('m');");
  EXPECT_EQ(moved.changes(), 1);
}

TEST_F(SqliteTest, BackupCopiesADatabase) {
  // One transaction around the 500 inserts.
  conn().exec("BEGIN;");
  auto insert = conn().prepare("INSERT INTO t (k, status) VALUES (?, ?)");
  for (int i = 0; i < 500; ++i) {
    insert.reset();
    // 500 rows of about 200 bytes each span many pages, so the copy needs more than one step.
    insert.bind_all("key-" + std::to_string(i), std::string(200, 'x'));
    insert.run();
  }
  conn().exec("COMMIT;");

  Connection dest = Connection::open(dir_ / "copy.db", kFileFlags);
  {
    Backup backup(dest, conn());
    // step(n) copies up to n pages and returns more while pages remain.
    EXPECT_EQ(backup.step(1), Backup::Step::more);
    EXPECT_GT(backup.pagecount(), 10);
    // One page copied, the rest remaining.
    EXPECT_EQ(backup.remaining(), backup.pagecount() - 1);
    // run copies the rest in steps of 4 pages with no pause between them.
    backup.run(4, std::chrono::milliseconds(0));
    EXPECT_EQ(backup.remaining(), 0);
    backup.finish();
  }
  auto s = dest.prepare("SELECT COUNT(*) AS n, MAX(k) AS top FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.row().int64("n"), 500);
  // MAX over text compares as text, so "key-99" is above "key-499".
  EXPECT_EQ(s.row().text("top"), "key-99");

  // A whole copy in one step, back the other way.
  dest.exec("DELETE FROM t WHERE k <> 'key-7';");
  {
    Backup restore(conn(), dest);
    // step(-1) copies every page at once, replacing conn's content with dest's single remaining
    // row.
    EXPECT_EQ(restore.step(-1), Backup::Step::done);
  }
  auto c = conn().prepare("SELECT k FROM t");
  ASSERT_TRUE(c.step());
  EXPECT_EQ(c.row().text(0), "key-7");
  EXPECT_FALSE(c.step());
}

TEST_F(SqliteTest, BackupFromANonDatabaseFails) {
  const fs::path junk = dir_ / "junk.db";
  // A 4096-byte file of junk; opening it read-only succeeds, and the failure comes at the first
  // backup step.
  std::ofstream(junk) << std::string(4096, 'j');
  Connection source = Connection::open(junk, open_flags::read_only | open_flags::no_mutex);
  Backup backup(conn(), source);
  try {
    backup.step(256);
    FAIL() << "copied";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.message(), "file is not a database");
    EXPECT_EQ(e.primary_code(), SQLITE_NOTADB);
  }
  // Finishing reports the failed copy again; the live database keeps its content.
  EXPECT_THROW(backup.finish(), SqliteError);
  EXPECT_NO_THROW(conn().exec("SELECT COUNT(*) FROM t;"));
}

TEST_F(SqliteTest, BackupInitFailureCarriesSqlitesMessage) {
  try {
    // SQLite refuses a backup whose source and destination are the same connection, and the
    // constructor throws that message.
    Backup backup(conn(), conn());
    FAIL() << "started";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.message(), "source and destination must be distinct");
  }
}

}  // namespace
}  // namespace mirvak::core::sqlite
