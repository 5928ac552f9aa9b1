#pragma once

// The scale and serial-port commands: scale_start, scale_stop, scale_active,
// peripherals_list_serial_ports.

namespace mirvak::commands {

class CommandTable;

void register_scale_commands(CommandTable& table);

}  // namespace mirvak::commands
