/*
 * Connects the renderer's backup commands to the backups module. Each handler gets its arguments
 * through the Decoder specializations here and, where it needs the store, a handle from the state
 * named "db". It answers the module's result as JSON. The static decoder specs are built on first
 * use and then reused by every call.
 */
#include "commands/backup_commands.hpp"

#include "backups/backups.hpp"
#include "commands/dispatch.hpp"
#include "store/db.hpp"

namespace mirvak::core {

commands::BackupCreateArgs Decoder<commands::BackupCreateArgs>::decode(const RawValue& value) {
  using commands::BackupCreateArgs;
  // When a request gives no reason, the decoder's "manual" default matches the struct's own
  // default, so a decoded record and a default-built one agree.
  static const Record<BackupCreateArgs> spec =
      Record<BackupCreateArgs>("BackupCreateArgs").field("reason", &BackupCreateArgs::reason, std::string("manual"));
  return spec.decode(value);
}

commands::BackupPruneArgs Decoder<commands::BackupPruneArgs>::decode(const RawValue& value) {
  using commands::BackupPruneArgs;
  // The defaults 20 and 2 match the struct's member defaults and go to prune_backups unchanged.
  static const Record<BackupPruneArgs> spec = Record<BackupPruneArgs>("BackupPruneArgs")
                                                  .field("keep_total", &BackupPruneArgs::keep_total, std::uint64_t{20})
                                                  .field("floor_per_reason", &BackupPruneArgs::floor_per_reason,
                                                         std::uint64_t{2});
  return spec.decode(value);
}

commands::BackupRestoreArgs Decoder<commands::BackupRestoreArgs>::decode(const RawValue& value) {
  using commands::BackupRestoreArgs;
  // Unlike the other specs, "path" is given no default here.
  static const Record<BackupRestoreArgs> spec =
      Record<BackupRestoreArgs>("BackupRestoreArgs").field("path", &BackupRestoreArgs::path);
  return spec.decode(value);
}

}  // namespace mirvak::core

namespace mirvak::commands {

void register_backup_commands(CommandTable& table) {
  table.add("backup_create", with(state<store::Db>("db"), arg<BackupCreateArgs>("args")),
            [](const store::DbHandle& db, const BackupCreateArgs& args) {
              return backups::to_json(backups::create_backup(db, args.reason));
            });
  // Takes no state: listing reads the backups folder only, never the store.
  table.add("backup_list", with(), [] { return json_array(backups::list_backups()); });
  table.add("backup_prune", with(arg<BackupPruneArgs>("args")), [](const BackupPruneArgs& args) {
    return count_json("deleted", backups::prune_backups(args.keep_total, args.floor_per_reason));
  });
  table.add("backup_restore", with(state<store::Db>("db"), arg<BackupRestoreArgs>("args")),
            [](const store::DbHandle& db, const BackupRestoreArgs& args) {
              nlohmann::ordered_json out = nlohmann::ordered_json::object();
              // The reply puts the safety backup taken before the copy under "safety_snapshot",
              // while backup_create answers its entry bare.
              out["safety_snapshot"] = backups::to_json(backups::restore_backup(db, args.path));
              return out;
            });
  // The backups module only logs a failure of the prune that follows; the reply is the
  // "pre_update" entry.
  table.add("backup_before_update", with(state<store::Db>("db")),
            [](const store::DbHandle& db) { return backups::to_json(backups::backup_before_update(db)); });
}

}  // namespace mirvak::commands
