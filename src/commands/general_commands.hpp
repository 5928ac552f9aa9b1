#pragma once

// The commands that belong to no feature area: the restaurant context, the application's
// identity, the menu snapshot cache and showing a file of our own data.

#include <nlohmann/json.hpp>

#include "commands/open_path.hpp"
#include "core/json_decode.hpp"
#include "shell/app_handle.hpp"

namespace mirvak::commands {

class CommandTable;

// set_restaurant_context, app_info, snapshot_read, snapshot_write, open_path.
void register_general_commands(CommandTable& table);

// The operating system and processor this binary was built for.
const char* build_platform();
const char* build_arch();

// name, version, platform, arch, shell_version, is_kiosk. Never fails: without a window
// "main", or when it cannot say, the app is not in kiosk mode.
nlohmann::ordered_json app_info(const shell::AppHandle& app);

}  // namespace mirvak::commands

namespace mirvak::core {

template <>
struct Decoder<commands::OpenPathArgs> {
  static commands::OpenPathArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
