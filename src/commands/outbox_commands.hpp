#pragma once

// The outbox commands: outbox_enqueue, outbox_list, outbox_stats, outbox_retry.

namespace mirvak::commands {

class CommandTable;

void register_outbox_commands(CommandTable& table);

}  // namespace mirvak::commands
