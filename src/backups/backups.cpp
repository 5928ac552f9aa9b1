#include "backups/backups.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/outbox.hpp"

namespace mirvak::backups {

namespace fs = std::filesystem;
namespace sq = core::sqlite;
using core::Error;

namespace {

constexpr int kPagesPerStep = 256;
constexpr std::chrono::milliseconds kStepPause{25};
// How long a restore waits for a file that another program holds locked.
constexpr std::chrono::seconds kBusyLimit{3};
// Seconds a new backup waits for a free name before it is refused.
constexpr int kNameAttempts = 3;
constexpr std::string_view kPrefix = "mirvak-";
constexpr std::string_view kSuffix = ".db";
// A copy in progress: not ending in ".db", so the listing never shows it.
constexpr std::string_view kPartialSuffix = ".partial";
constexpr const char* kInUse = "the backup file is in use by another program";

std::string path_text(const fs::path& p) { return core::lossy_utf8(p.string()); }

// Copies every page, pausing between steps so that others get the disk. Busy and locked steps
// are retried; with a `busy_limit`, only for that long in a row, then `busy_text` is the cause.
void copy_pages(sq::Backup& backup, const char* failure,
                std::optional<std::chrono::steady_clock::duration> busy_limit = std::nullopt,
                const char* busy_text = "") {
  try {
    std::optional<std::chrono::steady_clock::time_point> busy_since;
    for (;;) {
      const auto step = backup.step(kPagesPerStep);
      if (step == sq::Backup::Step::done) break;
      if (step == sq::Backup::Step::more) {
        busy_since.reset();
      } else if (busy_limit) {
        const auto now = std::chrono::steady_clock::now();
        if (!busy_since) busy_since = now;
        if (now - *busy_since >= *busy_limit) throw Error(failure, Error(busy_text));
      }
      std::this_thread::sleep_for(kStepPause);
    }
    backup.finish();
  } catch (const sq::SqliteError& e) {
    throw Error(failure, e);
  }
}

// The copy is complete; a checkpoint or vacuum that fails changes nothing of it.
void run_ignoring_failure(sq::Connection& conn, const char* sql) {
  try {
    conn.exec(sql);
  } catch (const sq::SqliteError& e) {
    core::log::ignored(core::log::targets::backups, sql, e);
  }
}

// A database file and the journal files SQLite keeps beside it.
void remove_database_files(const fs::path& file) {
  std::error_code ec;
  for (const char* side : {"", "-journal", "-wal", "-shm"}) fs::remove(fs::path(file.string() + side), ec);
}

// The copy's file until it is published under its backup name; removed on every other way out.
struct PartialFile {
  fs::path path;
  bool published = false;
  explicit PartialFile(fs::path p) : path(std::move(p)) { remove_database_files(path); }
  ~PartialFile() {
    if (!published) remove_database_files(path);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
};

// Gives the finished copy its name; never replaces a file of that name.
void publish(PartialFile& partial, const fs::path& path) {
  if (::renameat2(AT_FDCWD, partial.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) throw Error(fmt::format("backup {} already exists", path_text(path)));
    std::error_code ec;
    // A file system without no-replace renames: the name was free under the store's lock.
    if (err == EINVAL) fs::rename(partial.path, path, ec);
    if (err != EINVAL || ec)
      throw Error::with_cause(fmt::format("could not finish backup {}", path_text(path)),
                              ec ? ec.message() : std::error_code(err, std::generic_category()).message());
  }
  partial.published = true;
}

// The creation time whose backup name is still free, waiting for the next second while the
// name is taken: a backup never replaces another. The caller holds the store's lock, so no
// other backup of this process takes the name meanwhile.
core::TimePoint free_name_time(const fs::path& dir, core::TimePoint started, std::string_view reason) {
  for (int attempt = 1;; ++attempt) {
    const fs::path path = dir / backup_file_name(started, reason);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return started;
    if (attempt == kNameAttempts) throw Error(fmt::format("backup {} already exists", path_text(path)));
    const auto next = std::chrono::floor<std::chrono::seconds>(core::now()) + std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    started = core::now();
  }
}

// create_backup's copy, on the live connection that the caller holds locked.
BackupEntry copy_to_new_backup(sq::Connection& live, const fs::path& dir, core::TimePoint started,
                               std::string_view reason) {
  started = free_name_time(dir, started, reason);
  const std::string name = backup_file_name(started, reason);
  const fs::path path = dir / name;
  PartialFile partial(dir / (name + std::string(kPartialSuffix)));
  {
    sq::Connection dest = [&] {
      try {
        return sq::Connection::open(partial.path, sq::open_flags::read_write | sq::open_flags::create |
                                                      sq::open_flags::uri | sq::open_flags::no_mutex);
      } catch (const sq::SqliteError& e) {
        throw Error(fmt::format("could not open backup destination {}", path_text(path)), e);
      }
    }();
    {
      std::optional<sq::Backup> backup;
      try {
        backup.emplace(dest, live);
      } catch (const sq::SqliteError& e) {
        throw Error("SQLite backup init failed", e);
      }
      copy_pages(*backup, "SQLite backup copy failed");
    }
    run_ignoring_failure(dest, "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  std::error_code ec;
  const auto bytes = fs::file_size(partial.path, ec);
  if (ec) throw Error::with_cause(fmt::format("could not stat backup {}", path_text(path)), ec.message());
  publish(partial, path);
  return BackupEntry{path_text(path), name, bytes, core::to_stored_time(started), std::string(reason)};
}

// Tables and their columns; SQLite's own tables left out.
using Schema = std::map<std::string, std::set<std::string>>;

Schema read_schema(sq::Connection& conn) {
  Schema out;
  auto tables = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (tables.step()) out[tables.row().text(0)];
  for (auto& [table, columns] : out) {
    auto info = conn.prepare("SELECT name FROM pragma_table_info(?1)");
    info.bind(1, table);
    while (info.step()) columns.insert(info.row().text(0));
  }
  return out;
}

// The tables a store of that schema version holds, from the store's own migrations.
Schema schema_of_version(std::int64_t version) {
  auto reference = sq::Connection::open(":memory:", sq::open_flags::read_write | sq::open_flags::create);
  for (const store::Migration& m : store::builtin_migrations())
    if (m.version <= version) reference.exec(std::string(m.sql));
  return read_schema(reference);
}

[[noreturn]] void source_unreadable(const std::string& path, const sq::SqliteError& e) {
  switch (e.primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw Error(kInUse);
    case SQLITE_NOTADB:
      throw Error(fmt::format("backup source is not a SQLite database: {}", path), e);
    case SQLITE_CORRUPT:
      throw Error(fmt::format("backup source failed the integrity check: {}", path), e);
    default:
      throw Error(fmt::format("could not read backup source {}", path), e);
  }
}

// The file a restore copies from, opened read-only and held in one read transaction from its
// checks to the end of the copy, so that what was checked is what is copied.
class RestoreSource {
 public:
  explicit RestoreSource(const std::string& path) : path_(path), conn_(open(path)) {
    try {
      conn_.busy_timeout(kBusyLimit);
      conn_.exec("BEGIN;");
      conn_.exec("SELECT COUNT(*) FROM sqlite_master;");
      check();
    } catch (const sq::SqliteError& e) {
      source_unreadable(path_, e);
    }
  }
  ~RestoreSource() {
    try {
      conn_.exec("COMMIT;");
    } catch (const sq::SqliteError&) {
      // Closing ends the read transaction anyway.
    }
  }
  RestoreSource(const RestoreSource&) = delete;
  RestoreSource& operator=(const RestoreSource&) = delete;

  sq::Connection& conn() { return conn_; }

 private:
  static sq::Connection open(const std::string& path) {
    try {
      return sq::Connection::open(path, sq::open_flags::read_only | sq::open_flags::no_mutex);
    } catch (const sq::SqliteError& e) {
      throw Error(fmt::format("could not open backup source read-only {}", path), e);
    }
  }

  // Refuses a file that is damaged, is not this system's store, or is a store of a schema
  // newer than this build knows: copied over the live store, any of them stops the till.
  void check() {
    {
      auto integrity = conn_.prepare("PRAGMA integrity_check(1)");
      if (integrity.step()) {
        const auto verdict = integrity.row().optional_text(0).value_or("");
        if (verdict != "ok")
          throw Error::with_cause(fmt::format("backup source failed the integrity check: {}", path_), verdict);
      }
    }
    const Schema have = read_schema(conn_);
    auto lacks = [&](const std::string& what) {
      return Error::with_cause(fmt::format("backup source lacks the store's tables: {}", path_), what);
    };
    if (!have.contains("schema_migrations")) throw lacks("missing table schema_migrations");
    auto max_version = conn_.prepare("SELECT MAX(version) FROM schema_migrations");
    const std::int64_t version = max_version.step() ? max_version.row().optional_int64(0).value_or(0) : 0;
    const auto migrations = store::builtin_migrations();
    if (version > migrations.back().version)
      throw Error(fmt::format("backup source has schema version {}, newer than this build knows ({}): {}", version,
                              migrations.back().version, path_));
    if (version < migrations.front().version) throw lacks("no schema migration recorded");
    std::vector<std::string> missing;
    for (const auto& [table, columns] : schema_of_version(version)) {
      const auto found = have.find(table);
      if (found == have.end()) {
        missing.push_back("missing table " + table);
        continue;
      }
      for (const auto& column : columns)
        if (!found->second.contains(column)) missing.push_back(fmt::format("missing column {}.{}", table, column));
    }
    if (!missing.empty()) throw lacks(fmt::format("{}", fmt::join(missing, ", ")));
  }

  std::string path_;
  sq::Connection conn_;
};

// "20250301T140509Z" back to a time; none unless the whole text is such a stamp.
std::optional<core::TimePoint> parse_stamp(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    return v;
  };
  const int year = static_cast<int>(num(0, 4));
  const unsigned month = num(4, 2), day = num(6, 2), hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto ymd = std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
  if (!ymd.ok()) return std::nullopt;
  return core::from_utc(year, month, day, hour, minute, second);
}

}  // namespace

nlohmann::ordered_json to_json(const BackupEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = entry.path;
  out["filename"] = entry.filename;
  out["bytes"] = entry.bytes;
  out["created_at"] = entry.created_at;
  out["reason"] = entry.reason;
  return out;
}

std::string backup_reason_form(std::string_view reason) {
  std::string out;
  for (std::size_t i = 0; i < reason.size();) {
    const auto c = static_cast<unsigned char>(reason[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out += keep ? core::lower_ascii(static_cast<char>(c)) : '_';
      ++i;
      continue;
    }
    // One '_' per character: skip the continuation bytes of a UTF-8 sequence.
    out += '_';
    ++i;
    while (i < reason.size() && core::is_utf8_continuation(reason[i])) ++i;
  }
  return out;
}

std::string backup_file_name(core::TimePoint created, std::string_view reason) {
  return fmt::format("{}{}-{}{}", kPrefix, core::to_stamp(created), backup_reason_form(reason), kSuffix);
}

BackupEntry create_backup(const store::DbHandle& db, std::string_view reason) {
  const fs::path dir = store::backups_dir();
  const core::TimePoint started = core::now();
  auto live = db->lock();
  return copy_to_new_backup(live.conn(), dir, started, reason);
}

std::vector<BackupEntry> list_backups() {
  const fs::path dir = store::backups_dir();
  std::vector<BackupEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw Error(fmt::format("read backups dir failed: {}", ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name)) continue;
    if (name.size() < 10 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const std::string_view middle =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const auto dash = middle.find('-');
    if (dash == std::string_view::npos) continue;
    const auto created = parse_stamp(middle.substr(0, dash));
    if (!created) continue;
    const auto bytes = it->file_size(entry_ec);
    if (entry_ec) continue;
    out.push_back(BackupEntry{path_text(it->path()), name, bytes, core::to_stored_time(*created),
                              std::string(middle.substr(dash + 1))});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.created_at > b.created_at; });
  return out;
}

std::uint64_t prune_backups(std::uint64_t keep_total, std::uint64_t floor_per_reason) {
  const auto entries = list_backups();
  std::map<std::string, std::uint64_t> per_reason;
  std::uint64_t deleted = 0;
  for (std::uint64_t position = 0; position < entries.size(); ++position) {
    const auto& e = entries[position];
    const std::uint64_t seen = ++per_reason[e.reason];
    if (position < keep_total || seen <= floor_per_reason) continue;
    std::error_code ec;
    if (fs::remove(fs::path(e.path), ec) && !ec) {
      ++deleted;
      core::log::info(core::log::targets::backups, "pruned backup {} ({} bytes)", e.filename, e.bytes);
    } else {
      core::log::warn(core::log::targets::backups, "could not delete backup {}: {}", e.filename,
                      ec ? ec.message() : std::string("file vanished"));
    }
  }
  return deleted;
}

BackupEntry restore_backup(const store::DbHandle& db, const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found)
    throw Error(fmt::format("backup file not found: {}", path));
  if (status.type() == fs::file_type::regular && fs::file_size(path, ec) == 0 && !ec)
    throw Error(fmt::format("backup source is empty: {}", path));

  RestoreSource source(path);
  const fs::path dir = store::backups_dir();
  const core::TimePoint started = core::now();
  BackupEntry safety;
  {
    // One hold for the safety copy and the copy back: a write between them would be in neither.
    auto live = db->lock();
    safety = copy_to_new_backup(live.conn(), dir, started, "pre_restore");
    core::log::info(core::log::targets::backups, "restore: took safety snapshot {} before overwriting live db",
                    safety.filename);
    {
      std::optional<sq::Backup> backup;
      try {
        backup.emplace(live.conn(), source.conn());
      } catch (const sq::SqliteError& e) {
        throw Error("SQLite restore init failed", e);
      }
      copy_pages(*backup, "SQLite restore copy failed", kBusyLimit, "the live store is in use by another program");
    }
    run_ignoring_failure(live.conn(), "PRAGMA wal_checkpoint(TRUNCATE);");
    run_ignoring_failure(live.conn(), "VACUUM;");
    // An older store gets this build's tables now, as the next start would give them.
    try {
      store::run_migrations(live.conn());
    } catch (const core::Error& e) {
      throw Error("could not bring the restored store to this build's schema", e);
    }
    // Deliveries the copy caught in the middle are not running here: send them again, as a
    // start does. Under the same hold, so a delivery that starts after the restore is not
    // taken for one of them.
    try {
      const std::int64_t requeued = store::outbox_requeue_in_flight(live.conn(), core::now());
      if (requeued > 0)
        core::log::info(core::log::targets::backups, "restore: returned {} in-flight outbox entries to pending",
                        requeued);
    } catch (const core::Error& e) {
      core::log::warn(core::log::targets::backups,
                      "restore: could not return in-flight outbox entries to pending: {}", e.chain_text());
    }
  }
  return safety;
}

BackupEntry backup_before_update(const store::DbHandle& db) {
  BackupEntry entry = create_backup(db, "pre_update");
  try {
    prune_backups(20, 2);
  } catch (const std::exception& e) {
    core::log::warn(core::log::targets::commands, "post-backup prune failed: {}", core::error_text(e));
  }
  return entry;
}

}  // namespace mirvak::backups
