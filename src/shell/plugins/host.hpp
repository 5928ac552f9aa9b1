#pragma once

// What the backends do for the registered plugins at their fixed moments: before and after a
// window is created, and before the application ends. Backend-neutral; both backends hold one.

#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.hpp"
#include "shell/plugins/window_state.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace mirvak::shell::detail {

class PluginHost {
 public:
  PluginHost(const AppConfig& config, const std::vector<Plugin>& plugins);

  void before_window(WindowOptions& options) const;
  void window_created(const std::shared_ptr<Window>& window);
  // Main thread; saves the window state. Runs once; later calls do nothing.
  void before_exit(const std::vector<std::shared_ptr<Window>>& windows);

  window_state::Tracker* window_state() { return window_state_.get(); }

 private:
  std::unique_ptr<window_state::Tracker> window_state_;
  bool exited_ = false;
};

// The updater's endpoints with {{target}}, {{arch}} and {{current_version}} filled in for this
// build. Nothing in the program calls them; they show what the updater would ask.
std::vector<std::string> updater_endpoints(const AppConfig& config);
// Throws Error unless there is at least one https endpoint and the key is the base64 text of a
// minisign public key file.
void check_updater_settings(const UpdaterConfig& updater);

// The script that the "shell" and "dialog" plugins put at the start of every top-level page:
// links with target "_blank" to http, https, mailto and tel addresses go to shell.open, alert
// to dialog.message and confirm to dialog.confirm; confirm answers false at once, and a refusal
// of either goes to the page's console. Empty when neither plugin is registered.
std::string plugin_page_script(const std::vector<Plugin>& plugins);

// Whether shell.open passes this address on to the desktop: http, https, mailto and tel only.
bool openable_address(std::string_view url);

// The tray icon the configuration asks for, as both backends build it: no menu, no handlers,
// id "main" when the configuration names none.
TrayOptions configured_tray_options(const TrayConfig& tray);

}  // namespace mirvak::shell::detail
