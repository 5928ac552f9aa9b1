#pragma once

// The machine's serial ports as peripherals_list_serial_ports reports them. Enumeration is the
// serial-port library's; the mapping to kinds and descriptions is separate so it can be
// tested without devices.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace mirvak::peripherals {

enum class SerialTransport { Usb, Pci, Bluetooth, Other };

// One port as the library gives it.
struct SerialPortInfo {
  std::string name;
  SerialTransport transport = SerialTransport::Other;
  std::optional<std::string> manufacturer;  // USB only
  std::optional<std::string> product;       // USB only
};

struct ComPortEntry {
  std::string port_name;
  std::optional<std::string> description;
  std::string kind;  // "usb", "pci", "bluetooth", "unknown"
};

// USB: the product text, else the manufacturer's, else "USB Serial"; other kinds none.
ComPortEntry com_port_entry(const SerialPortInfo& port);
// port_name, description, kind.
nlohmann::ordered_json to_json(const ComPortEntry& entry);

// The library's ports in its order. Throws core::Error "failed to enumerate serial ports" with
// the library's message.
std::vector<SerialPortInfo> enumerate_serial_ports();

std::vector<ComPortEntry> list_serial_ports();

}  // namespace mirvak::peripherals
