/*
 * Factory functions that build each Plugin value with its name and default settings. The
 * window_state and autostart settings are read back by key elsewhere: by the window-state Tracker
 * and by AppHandle::autostart.
 */
#include "shell/plugin.hpp"

#include <utility>

namespace mirvak::shell {

namespace plugins {

Plugin single_instance(SecondInstanceCallback callback) {
  Plugin p{"single-instance"};
  p.on_second_instance = std::move(callback);
  return p;
}
Plugin shell() { return Plugin{"shell"}; }
Plugin dialog() { return Plugin{"dialog"}; }
Plugin process() { return Plugin{"process"}; }
Plugin updater() { return Plugin{"updater"}; }

Plugin window_state() {
  Plugin p{"window-state"};
  p.settings["filename"] = ".window-state.json";
  p.settings["state_flags"] = {"size", "position", "maximized", "visible", "decorations", "fullscreen"};
  p.settings["denylist"] = nlohmann::ordered_json::array();
  return p;
}

Plugin autostart(std::vector<std::string> launch_args) {
  Plugin p{"autostart"};
  // The launch arguments are stored as a JSON string array under "args". AppHandle::autostart
  // reads that array back and skips any entry that is not a string.
  p.settings["args"] = launch_args;
  return p;
}

}  // namespace plugins

}  // namespace mirvak::shell
