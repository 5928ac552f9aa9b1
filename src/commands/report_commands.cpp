/*
 * Decodes the arguments of the backup and crash-log commands from raw values, then registers those
 * commands on a CommandTable. Each Decoder builds its Record spec once, as a function-local
 * static, and reuses it on every call. Each handler lists what it needs through with(): named
 * state, the app handle, or a decoded argument. The table hands these to the lambda in that order.
 * Each handler calls into the reports module and returns its result as JSON.
 */
#include "commands/report_commands.hpp"

#include <memory>

#include "commands/dispatch.hpp"
#include "commands/general_commands.hpp"
#include "commands/runtime_context.hpp"
#include "core/text.hpp"
#include "reports/backups.hpp"
#include "store/db.hpp"

namespace mirvak::core {

commands::BackupCreateArgs Decoder<commands::BackupCreateArgs>::decode(const RawValue& value) {
  using commands::BackupCreateArgs;
  // Built on the first call and shared by later ones; C++ makes that first initialization
  // thread-safe. The "manual" default here matches the one in BackupCreateArgs.
  static const Record<BackupCreateArgs> spec =
      Record<BackupCreateArgs>("BackupCreateArgs").field("reason", &BackupCreateArgs::reason, std::string("manual"));
  return spec.decode(value);
}

commands::BackupPruneArgs Decoder<commands::BackupPruneArgs>::decode(const RawValue& value) {
  using commands::BackupPruneArgs;
  // The defaults 20 and 2 are the same as in BackupPruneArgs, and backup_prune passes both values
  // to prune_backups unchanged.
  static const Record<BackupPruneArgs> spec = Record<BackupPruneArgs>("BackupPruneArgs")
                                                  .field("keep_total", &BackupPruneArgs::keep_total, std::uint64_t{20})
                                                  .field("floor_per_reason", &BackupPruneArgs::floor_per_reason,
                                                         std::uint64_t{2});
  return spec.decode(value);
}

commands::BackupRestoreArgs Decoder<commands::BackupRestoreArgs>::decode(const RawValue& value) {
  using commands::BackupRestoreArgs;
  // No default is given for path, unlike the other specs.
  static const Record<BackupRestoreArgs> spec =
      Record<BackupRestoreArgs>("BackupRestoreArgs").field("path", &BackupRestoreArgs::path);
  return spec.decode(value);
}

commands::CrashListArgs Decoder<commands::CrashListArgs>::decode(const RawValue& value) {
  using commands::CrashListArgs;
  // The 50 here matches CrashListArgs, which crash_list also uses when no args are sent at all.
  static const Record<CrashListArgs> spec =
      Record<CrashListArgs>("CrashListArgs").field("limit", &CrashListArgs::limit, std::uint64_t{50});
  return spec.decode(value);
}

reports::CrashLogArgs Decoder<reports::CrashLogArgs>::decode(const RawValue& value) {
  using reports::CrashLogArgs;
  // The four text fields map straight onto members, while occurredAt goes through a custom pair:
  // the first lambda decodes a present value and the second leaves occurred_at empty.
  static const Record<CrashLogArgs> spec =
      Record<CrashLogArgs>("CrashLogArgs")
          .field("kind", &CrashLogArgs::kind)
          .field("message", &CrashLogArgs::message)
          .field("stack", &CrashLogArgs::stack)
          .field("source", &CrashLogArgs::source)
          .add(
              "occurredAt",
              [](const RawValue& v, CrashLogArgs& out) {
                // A JSON null clears the time instead of counting as an error.
                if (v.is_null()) return out.occurred_at.reset();
                const auto text = core::decode<std::string>(v);
                // parse_rfc3339 gives an empty optional for text it cannot read, so the check
                // below reports the original raw value, not the string.
                out.occurred_at = parse_rfc3339(text);
                if (!out.occurred_at) invalid_value(v, "an RFC 3339 date-time");
              },
              [](CrashLogArgs& out) { out.occurred_at.reset(); });
  return spec.decode(value);
}

}  // namespace mirvak::core

namespace mirvak::commands {

namespace {

// Wraps a single count in a one-member object, e.g. count_json("deleted", 3) gives {"deleted":3}.
nlohmann::ordered_json count_json(const char* key, std::uint64_t n) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[key] = n;
  return out;
}

}  // namespace

void register_report_commands(CommandTable& table) {
  table.add("backup_create", with(state<store::Db>("db"), arg<BackupCreateArgs>("args")),
            [](const store::DbHandle& db, const BackupCreateArgs& args) {
              return reports::to_json(reports::create_backup(db, args.reason));
            });
  table.add("backup_list", with(), [] { return json_array(reports::list_backups()); });
  table.add("backup_prune", with(arg<BackupPruneArgs>("args")), [](const BackupPruneArgs& args) {
    // prune_backups returns how many backups it removed, which is sent back under "deleted".
    return count_json("deleted", reports::prune_backups(args.keep_total, args.floor_per_reason));
  });
  table.add("backup_restore", with(state<store::Db>("db"), arg<BackupRestoreArgs>("args")),
            [](const store::DbHandle& db, const BackupRestoreArgs& args) {
              nlohmann::ordered_json out = nlohmann::ordered_json::object();
              // restore_backup's result is not returned bare but nested under the key
              // "safety_snapshot".
              out["safety_snapshot"] = reports::to_json(reports::restore_backup(db, args.path));
              return out;
            });
  table.add("backup_before_update", with(state<store::Db>("db")),
            [](const store::DbHandle& db) { return reports::to_json(reports::backup_before_update(db)); });

  table.add("crash_log", with(app_handle, state<RuntimeContext>("ctx"), arg<reports::CrashLogArgs>("args")),
            [](shell::AppHandle& app, const std::shared_ptr<RuntimeContext>& ctx, const reports::CrashLogArgs& args) {
              // Renderer reports carry the configured application version, not the shell's.
              const reports::CrashIdentity identity{app.config().version, build_platform(), build_arch(),
                                                    ctx->device_id};
              // The entry combines the renderer's report, the identity above and the current time;
              // the JSON sent back is whatever append_crash returns for it.
              return reports::to_json(reports::append_crash(reports::renderer_crash_entry(args, identity, core::now())));
            });
  table.add("crash_list", with(optional_arg<CrashListArgs>("args")), [](const std::optional<CrashListArgs>& args) {
    // With no args, a default CrashListArgs supplies the limit of 50.
    return json_array(reports::crash_list(args.value_or(CrashListArgs{}).limit));
  });
  table.add("crash_clear", with(), [] { return count_json("deleted", reports::crash_clear()); });
  // The path is passed through lossy_utf8 so the result is always text the page can receive.
  table.add("crash_dir", with(), [] { return core::lossy_utf8(reports::crash_dir().string()); });
}

}  // namespace mirvak::commands
