/*
 * Declares the argument records of the backup commands and the Decoder specializations that read
 * them from raw values. The member defaults match the defaults the decoders in backup_commands.cpp
 * supply, so both ways of building a record agree.
 */
#pragma once

// The backup commands: backup_create, backup_list, backup_prune, backup_restore,
// backup_before_update.

#include <cstdint>
#include <string>

#include "core/json_decode.hpp"

namespace mirvak::commands {

class CommandTable;

struct BackupCreateArgs {
  std::string reason = "manual";
};
struct BackupPruneArgs {
  // Both limits are counts of backups to keep, passed to prune_backups as they are.
  std::uint64_t keep_total = 20;
  std::uint64_t floor_per_reason = 2;
};
struct BackupRestoreArgs {
  std::string path;
};

void register_backup_commands(CommandTable& table);

}  // namespace mirvak::commands

namespace mirvak::core {

template <>
struct Decoder<commands::BackupCreateArgs> {
  static commands::BackupCreateArgs decode(const RawValue& value);
};
template <>
struct Decoder<commands::BackupPruneArgs> {
  static commands::BackupPruneArgs decode(const RawValue& value);
};
template <>
struct Decoder<commands::BackupRestoreArgs> {
  static commands::BackupRestoreArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
