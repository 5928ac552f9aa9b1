#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace mirvak::app {

inline constexpr std::string_view kAutostartArg = "--mirvak-autostart";

// The whole start-up sequence; ends the process (event loop end or fatal error).
[[noreturn]] void run(int argc, char** argv);

// True when one of the process's arguments (the program path included) is exactly
// "--mirvak-autostart".
bool launched_from_autostart();
bool launched_from_autostart(const std::vector<std::string>& args);

// MIRVAK_POS_URL trimmed; the built-in address when absent, not UTF-8 or blank.
std::string resolve_pos_url();

// The origins, besides the front end's, whose top pages may call the program's commands: the
// POS URL's and those listed in MIRVAK_POS_ORIGINS. What cannot be used is logged and skipped.
std::vector<std::string> pos_origins(const std::string& pos_url);

// A second launch was handed to us: unminimize and focus the main window; it is also shown
// when no tray holds the tray icon at this moment (else a hidden window stays hidden).
void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The plugins of the application, in the order they are initialised.
std::vector<shell::Plugin> app_plugins();

}  // namespace mirvak::app
