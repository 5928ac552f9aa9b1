#pragma once

// The customer display commands: display_open, display_close, display_is_open,
// display_list_monitors.

namespace mirvak::commands {

class CommandTable;

void register_display_commands(CommandTable& table);

}  // namespace mirvak::commands
