#pragma once

// Point-in-time copies of the local store in the backups folder beside the database, made and
// restored through the store's one connection with SQLite's online backup. The file name
// carries the creation time and the reason, so listing never opens a backup.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "store/db.hpp"

namespace mirvak::backups {

// One backup file as the renderer sees it.
struct BackupEntry {
  std::string path;
  std::string filename;
  std::uint64_t bytes = 0;
  std::string created_at;  // "+00:00" form
  std::string reason;
};

nlohmann::ordered_json to_json(const BackupEntry& entry);

// The reason as a file name part: ASCII letters (lower-cased), digits and '-' stay, every
// other character (byte of a non-ASCII one included) becomes one '_' per character.
std::string backup_reason_form(std::string_view reason);
// "mirvak-{stamp}-{reason form}.db".
std::string backup_file_name(core::TimePoint created, std::string_view reason);

// Copies the live store to a new backup file; holds the store's lock for the whole copy.
BackupEntry create_backup(const store::DbHandle& db, std::string_view reason);
// Every backup of the folder, newest first (equal times keep the folder's order).
std::vector<BackupEntry> list_backups();
// Deletes the backups neither the newest `keep_total` nor the newest `floor_per_reason` of
// their reason keep; answers how many were deleted.
std::uint64_t prune_backups(std::uint64_t keep_total, std::uint64_t floor_per_reason);
// Takes a safety backup, then copies the file at `path` over the live store; answers the
// safety backup.
BackupEntry restore_backup(const store::DbHandle& db, const std::string& path);
// A "pre_update" backup followed by a prune with the default limits (its failure only logged).
BackupEntry backup_before_update(const store::DbHandle& db);

}  // namespace mirvak::backups
