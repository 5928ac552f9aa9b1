#include "commands/display_commands.hpp"

#include "commands/dispatch.hpp"
#include "peripherals/customer_display.hpp"

namespace mirvak::commands {

namespace {

// The label of the window whose page made the call.
struct CallerLabel {
  std::string obtain(Invocation& inv) const { return inv.call().window_label; }
};

}  // namespace

void register_display_commands(CommandTable& table) {
  table.add("display_open", with(app_handle, arg<peripherals::OpenDisplayArgs>("args")),
            [](shell::AppHandle& app, const peripherals::OpenDisplayArgs& args) { peripherals::display_open(app, args); });
  table.add("display_close", with(app_handle, CallerLabel{}),
            [](shell::AppHandle& app, const std::string& caller) { peripherals::display_close(app, caller); });
  table.add("display_is_open", with(app_handle),
            [](shell::AppHandle& app) { return peripherals::display_is_open(app); });
  table.add("display_list_monitors", with(app_handle),
            [](shell::AppHandle& app) { return json_array(peripherals::display_list_monitors(app)); });
}

}  // namespace mirvak::commands
