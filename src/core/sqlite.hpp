#pragma once

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

// A thin RAII layer over the SQLite 3 C API. Every failure throws SqliteError
// whose message is SQLite's own text, so callers wrap it with their context:
//   catch (const SqliteError& e) { throw Error("insert into x failed", e); }
namespace mirvak::core::sqlite {

// An error reported by SQLite: the message is sqlite3_errmsg()'s text.
class SqliteError : public Error {
 public:
  SqliteError(std::string message, int extended_code);

  // SQLite's extended result code (SQLITE_CONSTRAINT_UNIQUE, ...).
  int extended_code() const noexcept { return extended_code_; }
  // The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...).
  int primary_code() const noexcept { return extended_code_ & 0xff; }
  // A UNIQUE or PRIMARY KEY constraint failed.
  bool is_unique_violation() const noexcept;

 private:
  int extended_code_;
};

// Flags for Connection::open.
namespace open_flags {
inline constexpr int read_only = SQLITE_OPEN_READONLY;
inline constexpr int read_write = SQLITE_OPEN_READWRITE;
inline constexpr int create = SQLITE_OPEN_CREATE;
inline constexpr int uri = SQLITE_OPEN_URI;
inline constexpr int no_mutex = SQLITE_OPEN_NOMUTEX;
}  // namespace open_flags

class Connection;
class Statement;

// The current result row of a Statement; valid until the statement steps,
// resets or dies. Columns are read by index (0-based) or by name (ASCII
// case-insensitive, the first column of that name). Reads are strict: text()
// wants a TEXT value, int64() an INTEGER, real() a REAL or INTEGER; NULL or any
// other type is an error. The optional_* forms answer none for NULL.
class Row {
 public:
  int column_count() const;
  std::string column_name(int index) const;
  // Throws when the statement has no column of that name.
  int column_index(std::string_view name) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int index) const;
  int type(std::string_view name) const { return type(column_index(name)); }
  bool is_null(int index) const { return type(index) == SQLITE_NULL; }
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }

  std::string text(int index) const;
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::int64_t int64(int index) const;
  std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
  double real(int index) const;
  double real(std::string_view name) const { return real(column_index(name)); }

  std::optional<std::string> optional_text(int index) const;
  std::optional<std::string> optional_text(std::string_view name) const {
    return optional_text(column_index(name));
  }
  std::optional<std::int64_t> optional_int64(int index) const;
  std::optional<std::int64_t> optional_int64(std::string_view name) const {
    return optional_int64(column_index(name));
  }
  std::optional<double> optional_real(int index) const;
  std::optional<double> optional_real(std::string_view name) const {
    return optional_real(column_index(name));
  }

 private:
  friend class Statement;
  explicit Row(const Statement* stmt) : stmt_(stmt) {}
  void check(int index, int wanted, bool allow_integer = false) const;
  const Statement* stmt_;
};

// One prepared statement. Parameters are numbered from 1.
class Statement {
 public:
  // Prepares exactly one statement; text holding a second statement is refused.
  Statement(Connection& conn, std::string_view sql, bool persistent = false);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind_text(int index, std::string_view value);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_null(int index);

  Statement& bind(int index, std::string_view value) { return bind_text(index, value); }
  Statement& bind(int index, const std::string& value) { return bind_text(index, value); }
  Statement& bind(int index, const char* value) { return bind_text(index, value); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Statement& bind(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
  Statement& bind(int index, double value) { return bind_double(index, value); }
  Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
  Statement& bind(int index, std::nullptr_t) { return bind_null(index); }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds the values to parameters 1, 2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Answers true when a row is ready (see row()), false when the statement is done.
  bool step();
  // Steps until done; for statements that answer no rows.
  void run();
  // The current row; throws when the last step() answered no row.
  Row row() const;
  // Ready to run again; the bindings stay unless cleared.
  void reset() noexcept;
  void clear_bindings() noexcept;

  int column_count() const;
  int parameter_count() const;
  std::string sql() const;
  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class Row;
  [[noreturn]] void fail(int rc) const;
  void bound(int rc);
  int lookup(std::string_view name) const;

  sqlite3_stmt* stmt_ = nullptr;
  bool has_row_ = false;
  // Lower-cased column name -> first index; built on the first lookup by name.
  mutable std::unordered_map<std::string, int> names_;
  mutable bool names_built_ = false;
};

// Resets a statement when the scope ends. A cached statement left on a row would keep its read
// transaction open on the shared connection until its next use.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& stmt) : stmt_(stmt) {}
  ~ResetOnExit() { stmt_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& stmt_;
};

// One database connection; closed when destroyed.
class Connection {
 public:
  // sqlite3_open_v2 with the given flags (see open_flags).
  static Connection open(const std::filesystem::path& path, int flags);

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void busy_timeout(std::chrono::milliseconds timeout);
  // Runs the SQL text as it stands (one or more statements; no transaction is
  // added), stopping at the first failing statement.
  void exec(const std::string& sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // A statement kept prepared for this connection's life, reset and with its
  // bindings cleared. One user at a time: do not hold two references to the
  // same SQL text at once.
  Statement& cached(std::string_view sql);

  std::string errmsg() const;
  int extended_errcode() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // False while a transaction is open.
  bool autocommit() const;
  // A passive checkpoint of the main database: copies what the write-ahead log holds into the
  // database file without waiting for another connection. False when another connection's
  // checkpoint was running.
  bool checkpoint_passive();
  sqlite3* raw() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// An online backup from one database of `source` into one database of
// `destination` (sqlite3_backup_*). Both connections must outlive it; it is
// finished when destroyed if finish() was not called.
class Backup {
 public:
  enum class Step { more, done, busy, locked };

  Backup(Connection& destination, Connection& source, const char* destination_name = "main",
         const char* source_name = "main");
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Copies up to `pages` pages (-1: all). Busy and locked are answered, any
  // other failure throws.
  Step step(int pages);
  // Steps of `pages` pages with `pause` after each step that answered more,
  // busy or locked, until done.
  void run(int pages, std::chrono::milliseconds pause);
  int remaining() const;
  int pagecount() const;
  // Releases the backup; throws when the copy had failed.
  void finish();

 private:
  sqlite3* destination_;
  sqlite3_backup* backup_;
};

}  // namespace mirvak::core::sqlite
