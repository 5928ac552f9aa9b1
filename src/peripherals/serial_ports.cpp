/*
 * Lists the machine's serial ports through libserialport and turns each into a report entry.
 * enumerate_serial_ports copies the library's list into SerialPortInfo values, and asks sysfs for
 * the bus of any port the library marks as neither USB nor Bluetooth. com_port_entry then maps
 * each port to a kind and a description, and list_serial_ports chains the two.
 */
#include "peripherals/serial_ports.hpp"

#include <libserialport.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "core/json_reply.hpp"

namespace mirvak::peripherals {

ComPortEntry com_port_entry(const SerialPortInfo& port) {
  switch (port.transport) {
    case SerialTransport::Usb: {
      std::string description = "USB Serial";
      // Only absence is tested, so a present but empty product text still wins over the
      // manufacturer.
      if (port.product)
        description = *port.product;
      else if (port.manufacturer)
        description = *port.manufacturer;
      return {port.name, std::move(description), "usb"};
    }
    case SerialTransport::Pci: return {port.name, std::nullopt, "pci"};
    case SerialTransport::Bluetooth: return {port.name, std::nullopt, "bluetooth"};
    // Falls out of the switch to the shared "unknown" return below.
    case SerialTransport::Other: break;
  }
  return {port.name, std::nullopt, "unknown"};
}

nlohmann::ordered_json to_json(const ComPortEntry& entry) {
  nlohmann::ordered_json j;
  j["port_name"] = entry.port_name;
  j["description"] = core::or_null(entry.description);
  j["kind"] = entry.kind;
  return j;
}

namespace {

// Turns the library's possibly null C strings into an optional, so a missing USB text becomes
// none.
std::optional<std::string> text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// The library calls native ports neither PCI nor anything else; the device's bus tells.
SerialTransport native_transport(const std::string& name) {
  const std::filesystem::path dev(name);
  std::error_code ec;
  // For "/dev/ttyS0" this reads the link /sys/class/tty/ttyS0/device/subsystem, whose target ends
  // in the bus name; any failure, such as a port with no device link, gives Other.
  const auto subsystem =
      std::filesystem::read_symlink("/sys/class/tty" / dev.filename() / "device" / "subsystem", ec);
  if (!ec && subsystem.filename() == "pci") return SerialTransport::Pci;
  return SerialTransport::Other;
}

struct PortListFree {
  void operator()(sp_port** list) const { sp_free_port_list(list); }
};

}  // namespace

std::vector<SerialPortInfo> enumerate_serial_ports() {
  sp_port** raw = nullptr;
  if (sp_list_ports(&raw) != SP_OK) {
    char* message = sp_last_error_message();
    // The message is copied into `cause` before the library's copy is freed.
    std::string cause = message ? message : "unknown error";
    sp_free_error_message(message);
    throw core::Error::with_cause("failed to enumerate serial ports", cause);
  }
  // Owns the list from here, so it is freed even if building the entries throws.
  std::unique_ptr<sp_port*, PortListFree> list(raw);
  std::vector<SerialPortInfo> out;
  // The library's list ends with a null entry.
  for (sp_port** p = raw; *p; ++p) {
    SerialPortInfo info;
    info.name = sp_get_port_name(*p);
    switch (sp_get_port_transport(*p)) {
      case SP_TRANSPORT_USB:
        info.transport = SerialTransport::Usb;
        info.manufacturer = text(sp_get_port_usb_manufacturer(*p));
        info.product = text(sp_get_port_usb_product(*p));
        break;
      case SP_TRANSPORT_BLUETOOTH: info.transport = SerialTransport::Bluetooth; break;
      default: info.transport = native_transport(info.name); break;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ComPortEntry> list_serial_ports() {
  std::vector<ComPortEntry> out;
  for (const auto& p : enumerate_serial_ports()) out.push_back(com_port_entry(p));
  return out;
}

}  // namespace mirvak::peripherals
