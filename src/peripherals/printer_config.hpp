#pragma once

// The receipt printer as the page describes it with every printing command: how the bytes
// reach it (network or USB), its paper width and its cash drawer. Nothing of it is kept.

#include <cstdint>
#include <string>
#include <variant>

#include "core/json_decode.hpp"

namespace mirvak::peripherals {

struct TcpTransport {
  std::string host;
  std::uint16_t port = 9100;
  bool operator==(const TcpTransport&) const = default;
};

// The ids stay as the page sent them; they are parsed only when a send happens.
struct UsbTransport {
  std::string vendor_id;
  std::string product_id;
  bool operator==(const UsbTransport&) const = default;
};

using PrinterTransport = std::variant<TcpTransport, UsbTransport>;

enum class PaperWidth { mm58 = 0, mm80 = 1 };

// Printable columns of a paper width: 32 on 58 mm, 42 on 80 mm.
std::size_t paper_columns(PaperWidth paper);

struct PrinterConfig {
  PrinterTransport transport;
  PaperWidth paper = PaperWidth::mm80;
  bool has_cash_drawer = false;
  bool drawer_pin_5 = false;
  bool operator==(const PrinterConfig&) const = default;
};

}  // namespace mirvak::peripherals

namespace mirvak::core {

template <>
struct Decoder<peripherals::PaperWidth> {
  static peripherals::PaperWidth decode(const RawValue& value);
};

// One flat object: `paper` and the drawer flags are read directly, every other key is set
// aside and the transport, tagged by `transport`, is read from those.
template <>
struct Decoder<peripherals::PrinterConfig> {
  static peripherals::PrinterConfig decode(const RawValue& value);
};

}  // namespace mirvak::core
