/*
 * Registers the crash-log commands with the crash module. crash_log builds a renderer crash entry
 * from the request, an identity made of configured version, platform, architecture and device id,
 * and the current time, then appends it. crash_list, crash_clear and crash_dir list entries up to
 * a limit, delete them and report their folder.
 */
#include "commands/crash_commands.hpp"

#include <memory>

#include "commands/dispatch.hpp"
#include "commands/general_commands.hpp"
#include "commands/runtime_context.hpp"
#include "core/text.hpp"
#include "crash/crash_log.hpp"

namespace mirvak::core {

commands::CrashListArgs Decoder<commands::CrashListArgs>::decode(const RawValue& value) {
  using commands::CrashListArgs;
  // A decoded record without "limit" gets 50, the same as the struct default.
  static const Record<CrashListArgs> spec =
      Record<CrashListArgs>("CrashListArgs").field("limit", &CrashListArgs::limit, std::uint64_t{50});
  return spec.decode(value);
}

}  // namespace mirvak::core

namespace mirvak::commands {

void register_crash_commands(CommandTable& table) {
  table.add("crash_log", with(app_handle, state<RuntimeContext>("ctx"), arg<crash::CrashLogArgs>("args")),
            [](shell::AppHandle& app, const std::shared_ptr<RuntimeContext>& ctx, const crash::CrashLogArgs& args) {
              // Renderer reports carry the configured application version, not the shell's.
              const crash::CrashIdentity identity{app.config().version, build_platform(), build_arch(),
                                                    ctx->device_id};
              return crash::to_json(crash::append_crash(crash::renderer_crash_entry(args, identity, core::now())));
            });
  // The whole argument object is optional. When it is absent, value_or falls back to a
  // default-built record, so the limit is also 50.
  table.add("crash_list", with(optional_arg<CrashListArgs>("args")), [](const std::optional<CrashListArgs>& args) {
    return json_array(crash::crash_list(args.value_or(CrashListArgs{}).limit));
  });
  // Answers how many crash entries crash_clear deleted, under "deleted".
  table.add("crash_clear", with(), [] { return count_json("deleted", crash::crash_clear()); });
  // The folder path goes through core::lossy_utf8 before it is answered as text.
  table.add("crash_dir", with(), [] { return core::lossy_utf8(crash::crash_dir().string()); });
}

}  // namespace mirvak::commands
