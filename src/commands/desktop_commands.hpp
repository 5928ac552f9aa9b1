#pragma once

// The desktop commands: the main window's reload and kiosk toggle, start at login, the
// updater's install window and the first-run flag.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "shell/app_handle.hpp"
#include "store/db.hpp"
#include "update/install_policy.hpp"

namespace mirvak::commands {

class CommandTable;

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kAutostartArg = "--mirvak-autostart";
inline constexpr std::string_view kMainWindowMissing = "main window missing";
inline constexpr std::string_view kReloadScript = "window.location.reload()";

// The current local time of day; the commands take it from here so that tests can set it.
using LocalClock = std::function<core::TimeOfDay()>;
// The system clock in the system's time zone, daylight saving included.
core::TimeOfDay system_local_time_of_day();

// reload_pos, toggle_kiosk, autostart_status, autostart_set, updater_install_allowed,
// bootstrap_complete. `clock` is the system's local time unless given.
void register_desktop_commands(CommandTable& table, LocalClock clock = {});

// True when one of the arguments (the program path included) is exactly "--mirvak-autostart".
bool launched_from_autostart(const std::vector<std::string>& args);

// Evaluates the reload script in the window's web view; throws the window system's error.
void reload_main_webview(shell::Window& window);
// Throws "main window missing", or the window system's error.
void reload_pos(shell::AppHandle& app);
// Flips full screen and answers the new state. Throws as reload_pos does.
bool toggle_kiosk(shell::AppHandle& app);

struct AutostartStatus {
  bool enabled = false;
  bool launched_from_boot = false;
};
// enabled, launched_from_boot.
nlohmann::ordered_json to_json(const AutostartStatus& status);
// enabled: the entry is on and its program is there to run. Throws the autostart facility's error.
AutostartStatus autostart_status(shell::AppHandle& app, const std::vector<std::string>& process_args);
void autostart_set(shell::AppHandle& app, bool enabled);

struct InstallWindowStatus {
  bool allowed = false;
  std::int64_t seconds_until_window = 0;
  std::string allow_from;  // "%H:%M"
  std::string allow_to;
};
// allowed, secondsUntilWindow, allowFrom, allowTo.
nlohmann::ordered_json to_json(const InstallWindowStatus& status);
InstallWindowStatus updater_install_allowed(const update::InstallPolicy& policy, core::TimeOfDay now);

// Sets device_state.bootstrap_done to 1 (no row: nothing changes). Throws the store's error.
void bootstrap_complete(const store::DbHandle& db);

}  // namespace mirvak::commands
