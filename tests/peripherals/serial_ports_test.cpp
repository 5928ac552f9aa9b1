/*
 * Checks how a serial port's info becomes its JSON entry. The entry's description is the fourth
 * field when present, else the third; for a USB port with neither it is "USB Serial", and for any
 * other kind it is null. Each transport maps to its own kind text, and Other maps to "unknown".
 */
#include "peripherals/serial_ports.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace mirvak::peripherals {
namespace {

TEST(SerialPortEntries, KindsAndDescriptions) {
  using T = SerialTransport;
  // Each pair holds an input and the exact dumped text that is expected for it, listed from the
  // richest USB case down to the non-USB kinds.
  const std::pair<SerialPortInfo, const char*> cases[] = {
      {{"/dev/ttyUSB0", T::Usb, "FTDI", "FT232R USB UART"},
       R"({"port_name":"/dev/ttyUSB0","description":"FT232R USB UART","kind":"usb"})"},
      {{"/dev/ttyUSB1", T::Usb, "Prolific", std::nullopt},
       R"({"port_name":"/dev/ttyUSB1","description":"Prolific","kind":"usb"})"},
      {{"/dev/ttyACM0", T::Usb, std::nullopt, std::nullopt},
       R"({"port_name":"/dev/ttyACM0","description":"USB Serial","kind":"usb"})"},
      {{"/dev/ttyS4", T::Pci, std::nullopt, std::nullopt},
       R"({"port_name":"/dev/ttyS4","description":null,"kind":"pci"})"},
      {{"/dev/rfcomm0", T::Bluetooth, std::nullopt, std::nullopt},
       R"({"port_name":"/dev/rfcomm0","description":null,"kind":"bluetooth"})"},
      {{"/dev/ttyS0", T::Other, std::nullopt, std::nullopt},
       R"({"port_name":"/dev/ttyS0","description":null,"kind":"unknown"})"},
  };
  // Comparing dump() output checks member order and the literal null as well as the values; the
  // port name labels a failing case.
  for (const auto& [info, text] : cases) EXPECT_EQ(to_json(com_port_entry(info)).dump(), text) << info.name;
}

}  // namespace
}  // namespace mirvak::peripherals
