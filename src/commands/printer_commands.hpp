#pragma once

// The receipt printer commands: printing a receipt or the test receipt, kicking the cash
// drawer and listing USB devices. Each runs off the main thread: a printer that does not
// answer holds only its own call.

namespace mirvak::commands {

class CommandTable;

void register_printer_commands(CommandTable& table);

}  // namespace mirvak::commands
