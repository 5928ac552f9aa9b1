#pragma once

// A receipt as the page composes it, and its ESC/POS bytes for a thermal printer: centred bold
// header, large title, item lines, bold totals, centred footer, feed and partial cut.

#include <optional>
#include <string>
#include <vector>

#include "core/json_decode.hpp"
#include "peripherals/printer_config.hpp"

namespace mirvak::peripherals {

// Decoded and checked; the layout prints items normal and totals bold whatever it says.
enum class LineEmphasis { normal = 0, bold = 1, large = 2 };

struct ReceiptLine {
  std::string label;
  std::optional<std::string> amount;
  LineEmphasis emphasis = LineEmphasis::normal;
};

struct ReceiptPayload {
  std::vector<std::string> header;
  std::string title;
  std::vector<ReceiptLine> lines;
  std::vector<ReceiptLine> totals;
  std::vector<std::string> footer;
  bool open_drawer = false;
};

struct PrintReceiptPayload {
  PrinterConfig config;
  ReceiptPayload receipt;
};

// The whole receipt, rendered in memory before anything is sent.
std::string render_receipt(const ReceiptPayload& receipt, PaperWidth paper);

// ESC p: the drawer pulse on connector pin 5 or pin 2.
std::string drawer_pulse(bool pin_5);

// The built-in receipt that `printer_test` prints.
ReceiptPayload test_receipt();

// The bytes `printer_print` sends: the receipt, then the pulse when asked for and wired.
std::string print_job(const PrintReceiptPayload& payload);
// The bytes `printer_test` sends: the test receipt, then the pulse whenever a drawer is wired.
std::string test_job(const PrinterConfig& config);
// The bytes `drawer_kick` sends: the pulse alone; throws when no drawer is wired.
std::string drawer_kick_job(const PrinterConfig& config);

}  // namespace mirvak::peripherals

namespace mirvak::core {

template <>
struct Decoder<peripherals::LineEmphasis> {
  static peripherals::LineEmphasis decode(const RawValue& value);
};
template <>
struct Decoder<peripherals::ReceiptLine> {
  static peripherals::ReceiptLine decode(const RawValue& value);
};
template <>
struct Decoder<peripherals::ReceiptPayload> {
  static peripherals::ReceiptPayload decode(const RawValue& value);
};
template <>
struct Decoder<peripherals::PrintReceiptPayload> {
  static peripherals::PrintReceiptPayload decode(const RawValue& value);
};

}  // namespace mirvak::core
