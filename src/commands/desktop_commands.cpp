/*
 * Implements the desktop commands and registers them in the command table. Window commands find
 * the window labelled kMainLabel through main_window, which throws when that window is absent. The
 * autostart commands go through the app's autostart facility. updater_install_allowed asks the
 * install policy whether the local time of day is inside its window and, when it is not, how long
 * until the window opens. The clock is passed in at registration, so the install-window command
 * can run at a fixed time.
 */
#include "commands/desktop_commands.hpp"

#include <chrono>

#include "commands/dispatch.hpp"
#include "core/process.hpp"
#include "shell/plugins/autostart.hpp"

namespace mirvak::commands {

using core::Error;

namespace {

std::shared_ptr<shell::Window> main_window(shell::AppHandle& app) {
  auto w = app.window(kMainLabel);
  // An empty lookup becomes an error whose text is kMainWindowMissing, so every window command
  // answers the call with that message instead of dereferencing null.
  if (!w) throw Error(std::string(kMainWindowMissing));
  return w;
}

constexpr std::int64_t kDaySeconds = 86400;

}  // namespace

core::TimeOfDay system_local_time_of_day() {
  return core::local_time_of_day(std::chrono::system_clock::now());
}

bool launched_from_autostart(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kAutostartArg) return true;
  return false;
}

void reload_main_webview(shell::Window& window) { window.eval(std::string(kReloadScript)); }

void reload_pos(shell::AppHandle& app) { reload_main_webview(*main_window(app)); }

bool toggle_kiosk(shell::AppHandle& app) {
  auto w = main_window(app);
  // The new state is derived from the current one, so two quick calls end where they started.
  const bool next = !w->is_fullscreen();
  w->set_fullscreen(next);
  // The resize that follows reports the state to the pages.
  return next;
}

nlohmann::ordered_json to_json(const AutostartStatus& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["launched_from_boot"] = s.launched_from_boot;
  return j;
}

AutostartStatus autostart_status(shell::AppHandle& app, const std::vector<std::string>& process_args) {
  AutostartStatus s;
  // An entry whose program was removed starts nothing at the next login.
  s.enabled = app.autostart()->starts_at_login();
  s.launched_from_boot = launched_from_autostart(process_args);
  return s;
}

void autostart_set(shell::AppHandle& app, bool enabled) {
  auto a = app.autostart();
  if (enabled)
    a->enable();
  else
    a->disable();
}

nlohmann::ordered_json to_json(const InstallWindowStatus& s) {
  nlohmann::ordered_json j;
  j["allowed"] = s.allowed;
  j["secondsUntilWindow"] = s.seconds_until_window;
  j["allowFrom"] = s.allow_from;
  j["allowTo"] = s.allow_to;
  return j;
}

InstallWindowStatus updater_install_allowed(const update::InstallPolicy& policy, core::TimeOfDay now) {
  InstallWindowStatus s;
  s.allowed = update::install_window_allows(policy, now);
  if (!s.allowed) {
    const std::int64_t d = policy.allow_from.whole_seconds() - now.whole_seconds();
    // Example: the window opens at 02:00 (7200 s) and it is now 03:00 (10800 s), so d is -3600 and
    // the answer wraps past midnight to 82800 s. At 01:00, d is 3600 and is used as is. When
    // installing is allowed, this field keeps its default of 0.
    s.seconds_until_window = d > 0 ? d : d + kDaySeconds;
  }
  s.allow_from = core::format_hm(policy.allow_from);
  s.allow_to = core::format_hm(policy.allow_to);
  return s;
}

void bootstrap_complete(const store::DbHandle& db) {
  // The statement runs through the guard that lock returns, and while that guard lives.
  auto guard = db->lock();
  guard->exec("UPDATE device_state SET bootstrap_done = 1 WHERE id = 1");
}

void register_desktop_commands(CommandTable& table, LocalClock clock) {
  // An empty std::function means the caller gave no clock; the updater row below captures the
  // resulting value by copy.
  if (!clock) clock = &system_local_time_of_day;

  table.add("reload_pos", with(app_handle), [](shell::AppHandle& app) { reload_pos(app); });

  table.add("toggle_kiosk", with(app_handle), [](shell::AppHandle& app) { return toggle_kiosk(app); });

  table.add("autostart_status", with(app_handle), [](shell::AppHandle& app) {
    // Read anew at every call; the answer never changes within one process.
    return to_json(autostart_status(app, core::process_arguments()));
  });

  table.add("autostart_set", with(app_handle, arg<bool>("enabled")),
            [](shell::AppHandle& app, bool enabled) { autostart_set(app, enabled); });

  table.add("updater_install_allowed", with(state<update::InstallPolicy>("policy")),
            [clock](const std::shared_ptr<update::InstallPolicy>& policy) {
              return to_json(updater_install_allowed(*policy, clock()));
            });

  // The reply is true: the flag is set (it was perhaps set before).
  table.add("bootstrap_complete", with(app_handle, state<store::Db>("db")),
            [](shell::AppHandle&, const store::DbHandle& db) {
              bootstrap_complete(db);
              return true;
            });
}

}  // namespace mirvak::commands
