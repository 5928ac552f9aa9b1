/*
 * Registers the four outbox commands. Each obtains the store handle first, then its payload
 * argument if it has one, and forwards to the store's outbox functions.
 */
#include "commands/outbox_commands.hpp"

#include "commands/dispatch.hpp"
#include "store/outbox.hpp"

namespace mirvak::commands {

void register_outbox_commands(CommandTable& table) {
  table.add("outbox_enqueue", with(state<store::Db>("db"), arg<store::EnqueueRequest>("request")),
            [](const store::DbHandle& db, const store::EnqueueRequest& request) {
              // The inserted entry is the reply, written by the store's own to_json.
              return store::to_json(store::outbox_insert(db, request));
            });

  table.add("outbox_list", with(state<store::Db>("db"), arg<store::OutboxListArgs>("args")),
            [](const store::DbHandle& db, const store::OutboxListArgs& args) {
              return json_array(store::outbox_list(db, args));
            });

  table.add("outbox_stats", with(state<store::Db>("db")),
            [](const store::DbHandle& db) { return store::to_json(store::outbox_stats(db)); });

  table.add("outbox_retry", with(state<store::Db>("db"), arg<std::string>("id")),
            [](const store::DbHandle& db, const std::string& id) { store::outbox_retry(db, id); });
}

}  // namespace mirvak::commands
