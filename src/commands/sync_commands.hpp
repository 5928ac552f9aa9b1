#pragma once

// The sync status command (sync_status).

namespace mirvak::commands {

class CommandTable;

void register_sync_commands(CommandTable& table);

}  // namespace mirvak::commands
