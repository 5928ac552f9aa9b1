#pragma once

// Delivers a finished ESC/POS buffer to a receipt printer: one TCP connection or one USB bulk
// transfer per call, opened, written and closed within it. Blocking; failures are error chains.

#include <chrono>
#include <string_view>

#include "peripherals/printer_config.hpp"

namespace mirvak::peripherals {

class UsbLibrary;

struct TcpTimeouts {
  std::chrono::milliseconds connect{5000};
  // A write fails once this long passes in which the printer took no byte; a slow printer
  // that keeps reading gets the whole receipt however long it takes.
  std::chrono::milliseconds send{10000};
};

// Connects to the first resolved address only, writes the whole buffer, closes without reading.
// A host that the resolver cannot read whole (a NUL in it) does not resolve.
void tcp_send(const TcpTransport& printer, std::string_view bytes, const TcpTimeouts& timeouts = {});

// Sends over the transport; USB goes through the system's libusb.
void printer_send(const PrinterTransport& transport, std::string_view bytes);

}  // namespace mirvak::peripherals
