#include "commands/display_commands.hpp"

#include "commands/dispatch.hpp"
#include "peripherals/customer_display.hpp"

namespace mirvak::commands {

void register_display_commands(CommandTable& table) {
  table.add("display_open", with(app_handle, arg<peripherals::OpenDisplayArgs>("args")),
            [](shell::AppHandle& app, const peripherals::OpenDisplayArgs& args) { peripherals::display_open(app, args); });
  table.add("display_close", with(app_handle), [](shell::AppHandle& app) { peripherals::display_close(app); });
  table.add("display_is_open", with(app_handle),
            [](shell::AppHandle& app) { return peripherals::display_is_open(app); });
  table.add("display_list_monitors", with(app_handle),
            [](shell::AppHandle& app) { return json_array(peripherals::display_list_monitors(app)); });
}

}  // namespace mirvak::commands
