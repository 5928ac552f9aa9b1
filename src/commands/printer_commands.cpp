#include "commands/printer_commands.hpp"

#include "commands/dispatch.hpp"
#include "peripherals/printer_transport.hpp"
#include "peripherals/printer_usb.hpp"
#include "peripherals/receipt.hpp"

namespace mirvak::commands {

namespace p = peripherals;

void register_printer_commands(CommandTable& table) {
  table.add_off_main_thread("printer_list_usb", with(), [] { return json_array(p::list_usb_devices(p::system_usb())); });

  table.add_off_main_thread("printer_print", with(arg<p::PrintReceiptPayload>("payload")),
                            [](const p::PrintReceiptPayload& payload) {
                              p::printer_send(payload.config.transport, p::print_job(payload));
                            });

  table.add_off_main_thread("printer_test", with(arg<p::PrinterConfig>("config")), [](const p::PrinterConfig& config) {
    p::printer_send(config.transport, p::test_job(config));
  });

  table.add_off_main_thread("drawer_kick", with(arg<p::PrinterConfig>("config")), [](const p::PrinterConfig& config) {
    p::printer_send(config.transport, p::drawer_kick_job(config));
  });
}

}  // namespace mirvak::commands
