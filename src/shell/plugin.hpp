#pragma once

// The plugins an application is built with, each a name and its settings.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace mirvak::shell {

class AppHandle;

using SecondInstanceCallback =
    std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
  std::string name;
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  SecondInstanceCallback on_second_instance;  // "single-instance" only
};

namespace plugins {
// The settings each plugin is registered with.
Plugin single_instance(SecondInstanceCallback callback);
Plugin shell();
Plugin dialog();
Plugin process();
Plugin updater();
// File ".window-state.json", all six kinds of state, no window excluded.
Plugin window_state();
Plugin autostart(std::vector<std::string> launch_args);
}  // namespace plugins

}  // namespace mirvak::shell
