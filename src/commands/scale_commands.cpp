/*
 * Registers the scale and serial-port commands. Every scale command but the port listing works on
 * one shared ScaleRegistry, taken from the state named "registry". scale_start also receives an
 * event sink adapted from the app, which lets the started reader send to the pages without
 * depending on the shell.
 */
#include "commands/scale_commands.hpp"

#include "commands/dispatch.hpp"
#include "peripherals/scales.hpp"
#include "peripherals/serial_ports.hpp"
#include "shell/app_event_sink.hpp"

namespace mirvak::commands {

using peripherals::ScaleRegistry;

void register_scale_commands(CommandTable& table) {
  table.add("scale_start",
            with(app_handle, state<ScaleRegistry>("registry"), arg<peripherals::ScaleStartArgs>("args")),
            [](shell::AppHandle& app, const std::shared_ptr<ScaleRegistry>& registry,
               const peripherals::ScaleStartArgs& args) {
              // app.shared() is wrapped by app_event_sink into the EventSink that the reader sends
              // through; the command itself returns nothing.
              peripherals::scale_start(*registry, shell::app_event_sink(app.shared()), args);
            });
  table.add("scale_stop", with(state<ScaleRegistry>("registry"), arg<std::string>("id")),
            [](const std::shared_ptr<ScaleRegistry>& registry, const std::string& id) {
              peripherals::scale_stop(*registry, id);
            });
  table.add("scale_active", with(state<ScaleRegistry>("registry")),
            [](const std::shared_ptr<ScaleRegistry>& registry) { return json_array(peripherals::scale_active(*registry)); });
  // Needs no state; the ports are listed afresh on each call.
  table.add("peripherals_list_serial_ports", with(), [] { return json_array(peripherals::list_serial_ports()); });
}

}  // namespace mirvak::commands
