#pragma once

// The LAN hub's command: lan_info, the LAN facts the pages show to pair other devices.

namespace mirvak::commands {

class CommandTable;

void register_lan_commands(CommandTable& table);

}  // namespace mirvak::commands
