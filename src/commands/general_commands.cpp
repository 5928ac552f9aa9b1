/*
 * Implements the commands that belong to no feature area, plus the decoder for open_path's
 * arguments. app_info combines the shell's config with compile-time platform and architecture
 * names and a fail-soft check of the main window's full-screen state. The other rows forward to
 * the restaurant context cell, the store's menu snapshot and open_path.
 */
#include "commands/general_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/runtime_context.hpp"
#include "core/build_settings.hpp"
#include "core/error.hpp"
#include "store/db.hpp"
#include "store/snapshot.hpp"

namespace mirvak::commands {

namespace {

// Whether the main window is full screen; any failure of the question counts as no.
bool main_window_is_fullscreen(const shell::AppHandle& app) {
  // A missing window gives false through the null check; a throwing window query gives false
  // through the catch.
  try {
    const auto window = app.window("main");
    return window && window->is_fullscreen();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Chosen at compile time from the compiler's predefined macros; the first matching branch wins.
const char* build_platform() {
#if defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  // Only 64-bit RISC-V is named; other widths fall through to unknown.
  return "riscv64";
#else
  return "unknown";
#endif
}

nlohmann::ordered_json app_info(const shell::AppHandle& app) {
  const auto& config = app.config();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = config.product_name;
  out["version"] = config.version;
  out["platform"] = build_platform();
  out["arch"] = build_arch();
  // Our own shell layer is the web-view framework here: its version is the program's.
  out["shell_version"] = core::build::shell_version;
  out["is_kiosk"] = main_window_is_fullscreen(app);
  return out;
}

}  // namespace mirvak::commands

namespace mirvak::core {

commands::OpenPathArgs Decoder<commands::OpenPathArgs>::decode(const RawValue& value) {
  using commands::OpenPathArgs;
  // Built on first use and kept; it maps the payload member path to OpenPathArgs::path.
  static const Record<OpenPathArgs> spec =
      Record<OpenPathArgs>("OpenPathArgs").field("path", &OpenPathArgs::path);
  return spec.decode(value);
}

}  // namespace mirvak::core

namespace mirvak::commands {

void register_general_commands(CommandTable& table) {
  table.add("set_restaurant_context",
            with(state<RuntimeContext>("ctx"), optional_arg<std::string>("restaurantId")),
            [](const std::shared_ptr<RuntimeContext>& ctx, std::optional<std::string> id) {
              // Checked before the id is normalised, so a call without the cell fails even when it
              // passes no id.
              if (!ctx->restaurant) throw core::Error("restaurant context missing");
              // The cell never holds an empty text: empty means none.
              if (id && id->empty()) id.reset();
              ctx->restaurant->set(std::move(id));
            });

  table.add("app_info", with(app_handle),
            [](shell::AppHandle& app) { return app_info(app); });

  table.add("snapshot_read", with(state<store::Db>("db"), arg<std::string>("kind")),
            [](const store::DbHandle& db, const std::string& kind) -> nlohmann::ordered_json {
              const auto snapshot = store::menu_snapshot_read(db, kind);
              // When no snapshot of that kind is stored, the reply is null rather than an error.
              if (!snapshot) return nullptr;
              return store::to_json(*snapshot);
            });

  table.add("snapshot_write",
            with(state<store::Db>("db"), arg<store::SnapshotWriteArgs>("args")),
            [](const store::DbHandle& db, const store::SnapshotWriteArgs& args) {
              store::menu_snapshot_write(db, args);
            });

  table.add("open_path", with(arg<OpenPathArgs>("args")),
            [](const OpenPathArgs& args) { open_path(args.path); });
}

}  // namespace mirvak::commands
