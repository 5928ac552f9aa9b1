/*
 * Declares the argument structs of the backup and crash-list commands and the Decoder
 * specializations that read them from raw values. The decoders are defined in report_commands.cpp
 * with the same defaults as the member initializers here.
 */
#pragma once

// The backup and crash-log commands: backup_create, backup_list, backup_prune, backup_restore,
// backup_before_update, crash_log, crash_list, crash_clear, crash_dir.

#include <cstdint>
#include <string>

#include "core/json_decode.hpp"
#include "reports/crash_log.hpp"

namespace mirvak::commands {

class CommandTable;

struct BackupCreateArgs {
  // The decoder uses the same "manual" default.
  std::string reason = "manual";
};
struct BackupPruneArgs {
  // Both counts go unchanged to prune_backups; the decoder repeats these defaults.
  std::uint64_t keep_total = 20;
  std::uint64_t floor_per_reason = 2;
};
struct BackupRestoreArgs {
  std::string path;
};
// Also used as is when crash_list is called with no args.
struct CrashListArgs {
  std::uint64_t limit = 50;
};

void register_report_commands(CommandTable& table);

}  // namespace mirvak::commands

namespace mirvak::core {

// Each decode defined here reads the struct through a static Record spec in report_commands.cpp.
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
template <>
struct Decoder<commands::CrashListArgs> {
  static commands::CrashListArgs decode(const RawValue& value);
};
template <>
struct Decoder<reports::CrashLogArgs> {
  static reports::CrashLogArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
