/*
 * Implements the thin RAII layer over SQLite's C API. Connection opens a handle, turns on extended
 * result codes and keeps a cache of persistent Statements keyed by their SQL text. Statement
 * prepares exactly one statement, binds parameters and steps, handing out Row views that read
 * typed columns from the current result row. Backup drives sqlite3_backup_* from one connection
 * into another. Each failure becomes a SqliteError, whose text is taken from the connection when
 * its error state matches the failing code and from the code's generic text otherwise.
 * Connection::close clears the cache before closing the handle, so every cached statement is
 * finalized first.
 */
#include "core/sqlite.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "core/text.hpp"

namespace mirvak::core::sqlite {

namespace {

// SQLite's message for `rc` on `db`; the generic text for the code when the
// connection's error state belongs to something else.
SqliteError error_from(sqlite3* db, int rc) {
  // The low byte is the primary code, so an rc of SQLITE_CONSTRAINT matches a connection holding
  // SQLITE_CONSTRAINT_UNIQUE, and the connection's more precise message and extended code are
  // used; a mismatch means its error state comes from some other call.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff))
    return SqliteError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  return SqliteError(sqlite3_errstr(rc), rc);
}

[[noreturn]] void throw_from(sqlite3* db, int rc) { throw error_from(db, rc); }

// Names for error messages; any code not listed, SQLITE_NULL included, reads "NULL".
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// True for a null pointer, an empty string or text made only of the six C whitespace characters.
bool only_space(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v')
      return false;
  return true;
}

}  // namespace

// ---- SqliteError ----

SqliteError::SqliteError(std::string message, int extended_code)
    : Error(std::move(message)), extended_code_(extended_code) {}

// A PRIMARY KEY violation counts as a unique violation as well.
bool SqliteError::is_unique_violation() const noexcept {
  return extended_code_ == SQLITE_CONSTRAINT_UNIQUE ||
         extended_code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// ---- Row ----

int Row::column_count() const { return stmt_->column_count(); }

std::string Row::column_name(int index) const {
  if (index < 0 || index >= column_count())
    throw SqliteError(fmt::format("column index {} out of range", index), SQLITE_RANGE);
  const char* name = sqlite3_column_name(stmt_->stmt_, index);
  // A null name for an in-range index means SQLite ran out of memory.
  if (name == nullptr) throw SqliteError(sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
  return name;
}

int Row::column_index(std::string_view name) const { return stmt_->lookup(name); }

int Row::type(int index) const {
  // A wanted type of -1 makes check() test only the index range.
  check(index, -1);
  return sqlite3_column_type(stmt_->stmt_, index);
}

// Range is checked before type, so a bad index always reports SQLITE_RANGE. allow_integer lets
// real() read an INTEGER: a column holding 3 reads as 3.0, while text() on that column throws
// SQLITE_MISMATCH.
void Row::check(int index, int wanted, bool allow_integer) const {
  if (index < 0 || index >= column_count())
    throw SqliteError(fmt::format("column index {} out of range", index), SQLITE_RANGE);
  if (wanted < 0) return;
  const int actual = sqlite3_column_type(stmt_->stmt_, index);
  if (actual == wanted || (allow_integer && actual == SQLITE_INTEGER)) return;
  throw SqliteError(fmt::format("invalid column type {} at index {} ({}), expected {}",
                                type_name(actual), index, column_name(index), type_name(wanted)),
                    SQLITE_MISMATCH);
}

std::string Row::text(int index) const {
  check(index, SQLITE_TEXT);
  // The text is fetched before its byte count, so the count describes the text as returned.
  const auto* p = sqlite3_column_text(stmt_->stmt_, index);
  const int n = sqlite3_column_bytes(stmt_->stmt_, index);
  if (p == nullptr) {
    // A null pointer with zero bytes is an empty string; with a non-zero count it means an
    // allocation failed.
    if (n == 0) return {};
    throw SqliteError(sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
  }
  // The length comes from the byte count, so embedded NUL bytes are kept.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::int64_t Row::int64(int index) const {
  check(index, SQLITE_INTEGER);
  return sqlite3_column_int64(stmt_->stmt_, index);
}

double Row::real(int index) const {
  check(index, SQLITE_FLOAT, true);
  return sqlite3_column_double(stmt_->stmt_, index);
}

std::optional<std::string> Row::optional_text(int index) const {
  // NULL answers none; any other type still goes through the strict read, so a BLOB throws.
  if (is_null(index)) return std::nullopt;
  return text(index);
}

std::optional<std::int64_t> Row::optional_int64(int index) const {
  if (is_null(index)) return std::nullopt;
  return int64(index);
}

std::optional<double> Row::optional_real(int index) const {
  if (is_null(index)) return std::nullopt;
  return real(index);
}

// ---- Statement ----

Statement::Statement(Connection& conn, std::string_view sql, bool persistent) {
  sqlite3* db = conn.raw();
  const char* tail = nullptr;
  // The persistent flag is set for statements kept by Connection::cached.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, &tail);
  if (rc != SQLITE_OK) throw_from(db, rc);
  // Preparing text that is empty or holds only comments succeeds with no statement.
  if (stmt_ == nullptr) throw SqliteError("no SQL statement in the text", SQLITE_MISUSE);

  // SQLite would silently ignore everything after the first statement.
  const char* end = sql.data() + sql.size();
  // tail points just past the first statement; anything left that is not whitespace is examined.
  if (tail != nullptr && tail < end) {
    const std::string rest(tail, end);
    if (!only_space(rest.c_str())) {
      sqlite3_stmt* second = nullptr;
      // The rest is prepared only to see whether it holds a statement. Comments alone prepare to
      // nothing and are accepted. A second statement, or text that fails to parse, is refused, and
      // stmt_ is finalized here because a throwing constructor runs no destructor.
      const int rc2 = sqlite3_prepare_v2(db, rest.c_str(), -1, &second, nullptr);
      sqlite3_finalize(second);
      if (rc2 != SQLITE_OK || second != nullptr) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw SqliteError("more than one SQL statement in the text", SQLITE_MISUSE);
      }
    }
  }
}

// sqlite3_finalize accepts a null pointer, which a moved-from statement holds.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      has_row_(std::exchange(other.has_row_, false)),
      names_(std::move(other.names_)),
      names_built_(std::exchange(other.names_built_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement this one held is released before the other one's is taken.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    has_row_ = std::exchange(other.has_row_, false);
    names_ = std::move(other.names_);
    names_built_ = std::exchange(other.names_built_, false);
  }
  return *this;
}

void Statement::fail(int rc) const { throw_from(sqlite3_db_handle(stmt_), rc); }

void Statement::bound(int rc) {
  if (rc != SQLITE_OK) fail(rc);
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may die after the call.
  bound(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  bound(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  bound(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  bound(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  // has_row_ decides whether row() may be called; every outcome other than a row clears it.
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  has_row_ = false;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, because the reset touches the connection's error state.
  SqliteError err = error_from(sqlite3_db_handle(stmt_), rc);
  // Releases whatever the failed run still holds.
  sqlite3_reset(stmt_);
  throw err;
}

void Statement::run() {
  // Rows that the statement answers are stepped past and dropped.
  while (step()) {
  }
}

Row Statement::row() const {
  if (!has_row_) throw SqliteError("no current row", SQLITE_MISUSE);
  // The Row points at this statement and reads whatever row it currently holds.
  return Row(this);
}

void Statement::reset() noexcept {
  has_row_ = false;
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s == nullptr ? std::string() : std::string(s);
}

int Statement::lookup(std::string_view name) const {
  // The map is built once, since a prepared statement's column names do not change. emplace keeps
  // the first entry, so with columns "ID" and "id" both lookups answer 0.
  if (!names_built_) {
    const int n = column_count();
    for (int i = 0; i < n; ++i) {
      const char* col = sqlite3_column_name(stmt_, i);
      if (col != nullptr) names_.emplace(lower_ascii(col), i);  // first one wins
    }
    names_built_ = true;
  }
  const auto it = names_.find(lower_ascii(name));
  // Lookups are ASCII case-insensitive, because both sides go through lower_ascii.
  if (it == names_.end())
    throw SqliteError(fmt::format("no column named {} in the result", name), SQLITE_RANGE);
  return it->second;
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is taken from the handle before the handle is closed.
    SqliteError err = error_from(db, rc);
    sqlite3_close_v2(db);
    throw err;
  }
  // Extended codes from every call, so constraint kinds can be told apart.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // This connection's statements and handle are released before the other's are taken.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() noexcept {
  cache_.clear();  // statements first, then the connection
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::busy_timeout(std::chrono::milliseconds timeout) {
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) throw_from(db_, rc);
}

void Connection::exec(const std::string& sql) {
  char* message = nullptr;
  // No callback is given, so rows answered by the SQL are ignored.
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return;
  // The message SQLite allocated is copied, then released with sqlite3_free.
  std::string text = message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc));
  sqlite3_free(message);
  throw SqliteError(std::move(text), sqlite3_extended_errcode(db_));
}

Statement& Connection::cached(std::string_view sql) {
  // The key is the exact SQL text, so texts that differ only in whitespace get separate entries.
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    // unique_ptr keeps each statement at a fixed address, so returned references survive rehashing
    // of the map.
    auto stmt = std::make_unique<Statement>(*this, sql, true);
    it = cache_.emplace(std::string(sql), std::move(stmt)).first;
  } else {
    // A reused statement loses its previous row and bindings before it is handed out.
    it->second->reset();
    it->second->clear_bindings();
  }
  return *it->second;
}

std::string Connection::errmsg() const { return sqlite3_errmsg(db_); }

int Connection::extended_errcode() const { return sqlite3_extended_errcode(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

bool Connection::checkpoint_passive() {
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // SQLITE_BUSY here means another connection's checkpoint was running.
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) throw_from(db_, rc);
  return true;
}

// ---- Backup ----

Backup::Backup(Connection& destination, Connection& source, const char* destination_name,
               const char* source_name)
    : destination_(destination.raw()),
      backup_(sqlite3_backup_init(destination.raw(), destination_name, source.raw(),
                                  source_name)) {
  // A failed init leaves its error on the destination connection.
  if (backup_ == nullptr)
    throw SqliteError(sqlite3_errmsg(destination_), sqlite3_extended_errcode(destination_));
}

Backup::~Backup() {
  if (backup_ != nullptr) sqlite3_backup_finish(backup_);
}

Backup::Step Backup::step(int pages) {
  if (backup_ == nullptr) throw SqliteError("backup already finished", SQLITE_MISUSE);
  const int rc = sqlite3_backup_step(backup_, pages);
  // Masking to the primary code maps extended BUSY and LOCKED variants to busy and locked.
  switch (rc & 0xff) {
    case SQLITE_OK: return Step::more;
    case SQLITE_DONE: return Step::done;
    case SQLITE_BUSY: return Step::busy;
    case SQLITE_LOCKED: return Step::locked;
    default:
      // A failed step does not set the destination's error state: the code's text is
      // SQLite's message here.
      throw SqliteError(sqlite3_errstr(rc), rc);
  }
}

void Backup::run(int pages, std::chrono::milliseconds pause) {
  while (step(pages) != Step::done) std::this_thread::sleep_for(pause);
}

// Both counts answer 0 once the backup has been finished.
int Backup::remaining() const { return backup_ == nullptr ? 0 : sqlite3_backup_remaining(backup_); }

int Backup::pagecount() const { return backup_ == nullptr ? 0 : sqlite3_backup_pagecount(backup_); }

void Backup::finish() {
  if (backup_ == nullptr) return;
  // backup_ is cleared before the call, so even when it throws, neither the destructor nor a later
  // finish() runs sqlite3_backup_finish again.
  const int rc = sqlite3_backup_finish(std::exchange(backup_, nullptr));
  if (rc != SQLITE_OK)
    throw SqliteError(sqlite3_errmsg(destination_), sqlite3_extended_errcode(destination_));
}

}  // namespace mirvak::core::sqlite
