/*
 * Sends a buffer by transport kind: a TCP transport goes to tcp_send with default time-outs,
 * otherwise to usb_send through system_usb().
 */
#include "peripherals/printer_transport.hpp"

#include "peripherals/printer_usb.hpp"

namespace mirvak::peripherals {

void printer_send(const PrinterTransport& transport, std::string_view bytes) {
  if (const auto* tcp = std::get_if<TcpTransport>(&transport))
    tcp_send(*tcp, bytes);
  else
    usb_send(system_usb(), std::get<UsbTransport>(transport), bytes);
}

}  // namespace mirvak::peripherals
