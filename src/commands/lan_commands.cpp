/*
 * Registers lan_info, which answers with the device id, the current restaurant and this machine's
 * LAN address, as combined by lan::lan_info.
 */
#include "commands/lan_commands.hpp"

#include <memory>

#include "commands/dispatch.hpp"
#include "commands/runtime_context.hpp"
#include "lan/lan_address.hpp"
#include "lan/lan_info.hpp"

namespace mirvak::commands {

void register_lan_commands(CommandTable& table) {
  table.add("lan_info", with(state<RuntimeContext>("ctx")), [](const std::shared_ptr<RuntimeContext>& ctx) {
    const auto lan_ip = lan::local_lan_ip();
    // When the context has no restaurant cell, the restaurant is passed as none.
    const auto restaurant = ctx->restaurant ? ctx->restaurant->get() : std::nullopt;
    return lan::lan_info(ctx->device_id, restaurant, lan_ip);
  });
}

}  // namespace mirvak::commands
