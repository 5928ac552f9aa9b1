/*
 * Registers the four customer display commands, each forwarding to the customer_display
 * operations. Only display_list_monitors changes its result, turning the monitor list into a JSON
 * array.
 */
#include "commands/display_commands.hpp"

#include "commands/customer_display.hpp"
#include "commands/dispatch.hpp"

namespace mirvak::commands {

namespace {

// The label of the window whose page made the call.
struct CallerLabel {
  // A parameter type of its own that never fails; it passes the calling window's label, so
  // display_close learns which window asked.
  std::string obtain(Invocation& inv) const { return inv.call().window_label; }
};

}  // namespace

void register_display_commands(CommandTable& table) {
  table.add("display_open", with(app_handle, arg<commands::OpenDisplayArgs>("args")),
            [](shell::AppHandle& app, const commands::OpenDisplayArgs& args) { commands::display_open(app, args); });
  table.add("display_close", with(app_handle, CallerLabel{}),
            [](shell::AppHandle& app, const std::string& caller) { commands::display_close(app, caller); });
  table.add("display_is_open", with(app_handle),
            [](shell::AppHandle& app) { return commands::display_is_open(app); });
  table.add("display_list_monitors", with(app_handle),
            [](shell::AppHandle& app) { return json_array(commands::display_list_monitors(app)); });
}

}  // namespace mirvak::commands
