#pragma once

// The table of framework commands the shell serves, and what its families share. Each family
// (the part of a name before its dot) adds its commands in a file of its own;
// framework_commands.cpp gathers them and runs the table. A command reads its arguments through
// CallArguments and returns its reply; an Error it throws is the page's rejection text. Main
// thread.

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/app_core.hpp"
#include "shell/call_arguments.hpp"

namespace mirvak::shell::detail {

using FrameworkCommand = std::function<nlohmann::ordered_json(AppCore&, CallArguments&)>;
using FrameworkTable = std::map<std::string, FrameworkCommand, std::less<>>;

void add_window_commands(FrameworkTable& table);
void add_webview_commands(FrameworkTable& table);
void add_app_commands(FrameworkTable& table);
void add_event_commands(FrameworkTable& table);
void add_dialog_commands(FrameworkTable& table);
void add_process_commands(FrameworkTable& table);
void add_shell_commands(FrameworkTable& table);
void add_autostart_commands(FrameworkTable& table);
void add_resources_commands(FrameworkTable& table);
void add_path_commands(FrameworkTable& table);
void add_image_commands(FrameworkTable& table);
void add_menu_commands(FrameworkTable& table);
void add_tray_commands(FrameworkTable& table);

// The window a command acts on: the argument `key` when given, else the calling window. Throws
// "{what} not found: {label}".
std::shared_ptr<Window> target_window(AppHandle& app, CallArguments& args, std::string_view key = "label",
                                      std::string_view what = "window");

nlohmann::ordered_json size_json(PhysicalSize size);
nlohmann::ordered_json position_json(PhysicalPosition position);

}  // namespace mirvak::shell::detail
