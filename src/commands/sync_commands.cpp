/*
 * Registers sync_status, which reads the sync status from the database handle and returns it as
 * JSON.
 */
#include "commands/sync_commands.hpp"

#include "commands/dispatch.hpp"
#include "sync/sync_status.hpp"

namespace mirvak::commands {

void register_sync_commands(CommandTable& table) {
  table.add("sync_status", with(state<store::Db>("db")),
            [](const store::DbHandle& db) { return sync::to_json(sync::read_sync_status(db)); });
}

}  // namespace mirvak::commands
