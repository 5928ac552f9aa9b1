/*
 * Makes, lists, prunes and restores copies of the live SQLite database, named
 * "mirvak-<stamp>-<reason>.db" in the backups directory. create_backup holds the live database's
 * lock while SQLite's online backup copies it page by page into a new file. list_backups recovers
 * each entry's time and reason from the file name alone, newest first, and prune_backups deletes
 * from that list. restore_backup first takes a "pre_restore" backup and then copies a chosen file
 * over the live database.
 */
#include "reports/backups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace mirvak::reports {

namespace fs = std::filesystem;
namespace sq = core::sqlite;
using core::Error;

namespace {

constexpr int kPagesPerStep = 256;
constexpr std::chrono::milliseconds kStepPause{25};
constexpr std::string_view kPrefix = "mirvak-";
constexpr std::string_view kSuffix = ".db";

std::string path_text(const fs::path& p) { return core::lossy_utf8(p.string()); }

// Copies every page, pausing between steps so that others get the disk; busy and locked
// steps are retried without limit.
void copy_pages(sq::Backup& backup, const char* failure) {
  try {
    while (backup.step(kPagesPerStep) != sq::Backup::Step::done) std::this_thread::sleep_for(kStepPause);
    backup.finish();
  } catch (const sq::SqliteError& e) {
    throw Error(failure, e);
  }
}

void run_ignoring_failure(sq::Connection& conn, const char* sql) {
  try {
    conn.exec(sql);
  } catch (const sq::SqliteError&) {
    // The copy is complete; a checkpoint or vacuum that fails changes nothing of it.
  }
}

// "20250301T140509Z" back to a time; none unless the whole text is such a stamp.
std::optional<core::TimePoint> parse_stamp(std::string_view s) {
  // The stamp has exactly 16 characters: 8 date digits, 'T', 6 time digits, 'Z'.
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
  // Ranges are checked first, then ok() rejects days past the month's end, so "20250230T000000Z"
  // gives none.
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
    // ASCII letters, digits and '-' are kept, letters lowered; every other ASCII byte becomes '_',
    // so "Pre Update!" gives "pre_update_".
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
  const std::string name = backup_file_name(started, reason);
  const fs::path path = dir / name;
  {
    // The live connection stays locked through the copy and the checkpoint; the lock ends before
    // the file size is read.
    auto live = db->lock();
    sq::Connection dest = [&] {
      try {
        return sq::Connection::open(path, sq::open_flags::read_write | sq::open_flags::create |
                                              sq::open_flags::uri | sq::open_flags::no_mutex);
      } catch (const sq::SqliteError& e) {
        throw Error(fmt::format("could not open backup destination {}", path_text(path)), e);
      }
    }();
    {
      std::optional<sq::Backup> backup;
      try {
        backup.emplace(dest, live.conn());
      } catch (const sq::SqliteError& e) {
        throw Error("SQLite backup init failed", e);
      }
      copy_pages(*backup, "SQLite backup copy failed");
    }
    // Runs after the backup object is gone; TRUNCATE empties the destination's write-ahead log,
    // and a failure here is ignored.
    run_ignoring_failure(dest, "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  std::error_code ec;
  const auto bytes = fs::file_size(path, ec);
  if (ec) throw Error::with_cause(fmt::format("could not stat backup {}", path_text(path)), ec.message());
  // bytes is measured after the checkpoint; created_at is the start time, the same instant that
  // named the file.
  return BackupEntry{path_text(path), name, bytes, core::to_stored_time(started), std::string(reason)};
}

std::vector<BackupEntry> list_backups() {
  const fs::path dir = store::backups_dir();
  std::vector<BackupEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory means there are no backups yet, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw Error(fmt::format("read backups dir failed: {}", ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name)) continue;
    // 10 is the prefix and suffix lengths together (7 + 3), so the middle slice below cannot
    // underflow.
    if (name.size() < 10 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const std::string_view middle =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // Split at the first '-': a valid stamp has none, so reasons with dashes come back whole;
    // "mirvak-20250301T140509Z-pre-x.db" gives reason "pre-x".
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
    // Counting comes before the keep test, so every entry, kept or deleted, counts toward its
    // reason's floor.
    const std::uint64_t seen = ++per_reason[e.reason];
    // An entry survives if it is among the keep_total newest or among its reason's
    // floor_per_reason newest; with 20 and 2, the 25th file stays if it is only the second of its
    // reason.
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

  // The safety copy is complete on disk before the live database is touched; if it fails, the
  // restore throws first.
  BackupEntry safety = create_backup(db, "pre_restore");
  core::log::info(core::log::targets::backups, "restore: took safety snapshot {} before overwriting live db",
                  safety.filename);

  auto live = db->lock();
  sq::Connection source = [&] {
    try {
      return sq::Connection::open(path, sq::open_flags::read_only | sq::open_flags::no_mutex);
    } catch (const sq::SqliteError& e) {
      throw Error(fmt::format("could not open backup source read-only {}", path), e);
    }
  }();
  {
    std::optional<sq::Backup> backup;
    try {
      // Here the live connection is the destination and the backup file is the source, the reverse
      // of create_backup.
      backup.emplace(live.conn(), source);
    } catch (const sq::SqliteError& e) {
      throw Error("SQLite restore init failed", e);
    }
    copy_pages(*backup, "SQLite restore copy failed");
  }
  run_ignoring_failure(live.conn(), "PRAGMA wal_checkpoint(TRUNCATE);");
  // The checkpoint moves the restored pages out of the log and VACUUM then rebuilds the file; a
  // failure of either leaves the restore in place.
  run_ignoring_failure(live.conn(), "VACUUM;");
  return safety;
}

BackupEntry backup_before_update(const store::DbHandle& db) {
  BackupEntry entry = create_backup(db, "pre_update");
  try {
    // Keeps the 20 newest backups and at least 2 of each reason; a failed prune is only logged,
    // since the backup itself is already made.
    prune_backups(20, 2);
  } catch (const std::exception& e) {
    core::log::warn(core::log::targets::commands, "post-backup prune failed: {}", core::error_text(e));
  }
  return entry;
}

}  // namespace mirvak::reports
