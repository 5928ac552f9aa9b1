#pragma once

// The receipt printer commands: printing a receipt or the test receipt, kicking the cash
// drawer and listing USB devices. They run off the main thread, one at a time in call order:
// a drawer kick after a print follows the receipt to the printer, and a printer that does not
// answer delays the device calls behind it, never the window. When a printer fails, the calls
// to it made before the failure are answered with that failure at once, not tried again.

namespace mirvak::commands {

class CommandTable;

void register_printer_commands(CommandTable& table);

}  // namespace mirvak::commands
