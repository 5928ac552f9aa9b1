/*
 * Builds the ESC/POS bytes of a receipt in memory, section by section, and the three jobs a
 * printer is sent: a receipt, the built-in test receipt, and a bare drawer pulse. Width comes from
 * paper_columns and is counted in bytes; long text goes through wrap_text. The second namespace
 * holds the JSON decoders for the receipt types, each spec built once as a static local.
 */
#include "peripherals/receipt.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "peripherals/text_wrap.hpp"

namespace mirvak::peripherals {

namespace {

using namespace std::string_view_literals;

// Sequences holding a zero byte need the literal's full length.
constexpr auto kInit = "\x1B\x40"sv;
constexpr auto kCentre = "\x1B\x61\x01"sv;
constexpr auto kLeft = "\x1B\x61\x00"sv;
constexpr auto kBoldOn = "\x1B\x45\x01"sv;
constexpr auto kBoldOff = "\x1B\x45\x00"sv;
constexpr auto kLarge = "\x1D\x21\x11"sv;
constexpr auto kNormalSize = "\x1D\x21\x00"sv;
constexpr auto kFeed3 = "\x1B\x64\x03"sv;
constexpr auto kPartialCut = "\x1D\x56\x01"sv;

// Each wrapped line ends in LF, so the next section starts on a new line.
void append_wrapped(std::string& out, const std::string& text, std::size_t width) {
  for (const auto& line : wrap_text(text, width)) {
    out += line;
    out += '\n';
  }
}

// Label left, amount right, counted in bytes of UTF-8.
void append_two_column(std::string& out, const ReceiptLine& line, std::size_t width) {
  // One line when label, amount and at least one space fit: width 32 with an 11-byte label and a
  // 5-byte amount gives 17 ≤ 32, so 16 spaces go between them and the line is exactly 32 bytes. No
  // LF is added; callers add it.
  const std::size_t l = line.label.size();
  const std::size_t a = line.amount ? line.amount->size() : 0;
  if (l + a + 1 <= width) {
    out += line.label;
    out.append(width - l - a, ' ');
    if (line.amount) out += *line.amount;
    return;
  }
  // Otherwise the label wraps narrower to leave room for a space and the amount, or to width 0
  // when the amount alone is that wide. The amount follows the last wrapped line, right-aligned
  // when it fits and straight after the text when it does not.
  const auto wrapped = wrap_text(line.label, width > a + 1 ? width - a - 1 : 0);
  if (wrapped.empty()) return;
  for (std::size_t i = 0; i + 1 < wrapped.size(); ++i) {
    out += wrapped[i];
    out += '\n';
  }
  const std::size_t b = wrapped.back().size();
  out += wrapped.back();
  if (width > b + a) out.append(width - b - a, ' ');
  if (line.amount) out += *line.amount;
}

void append_rule(std::string& out, std::size_t width) {
  out.append(width, '-');
  out += '\n';
}

}  // namespace

// Each size or weight change is switched back before the next section: bold header, blank line,
// large unwrapped title, normal-size rule, left-aligned items, rule, bold totals, centred footer,
// then feed and cut. ReceiptLine's emphasis is not read.
std::string render_receipt(const ReceiptPayload& r, PaperWidth paper) {
  const std::size_t w = paper_columns(paper);
  std::string out;
  // Only an initial capacity; longer receipts grow the string.
  out.reserve(1024);
  out += kInit;
  out += kCentre;
  out += kBoldOn;
  for (const auto& h : r.header) append_wrapped(out, h, w);
  out += kBoldOff;
  out += '\n';
  out += kLarge;
  out += r.title;
  out += '\n';
  out += kNormalSize;
  append_rule(out, w);
  out += kLeft;
  for (const auto& line : r.lines) {
    append_two_column(out, line, w);
    out += '\n';
  }
  append_rule(out, w);
  out += kBoldOn;
  for (const auto& line : r.totals) {
    append_two_column(out, line, w);
    out += '\n';
  }
  out += kBoldOff;
  out += '\n';
  out += kCentre;
  for (const auto& f : r.footer) append_wrapped(out, f, w);
  out += kFeed3;
  out += kPartialCut;
  return out;
}

// The length is passed because one variant holds a zero byte that a C-string constructor would
// stop at.
std::string drawer_pulse(bool pin_5) {
  return pin_5 ? std::string("\x1B\x70\x01\x19\xFA", 5) : std::string("\x1B\x70\x00\x19\xFA", 5);
}

// open_drawer is false here, yet test_job pulses whenever a drawer is wired.
ReceiptPayload test_receipt() {
  ReceiptPayload r;
  r.header = {"Mirvak POS", "Thermal printer test"};
  r.title = "TEST";
  r.lines = {{"Paneer Tikka", "\u20B9280", LineEmphasis::normal},
             {"Butter Naan \u00D7 2", "\u20B9120", LineEmphasis::normal},
             {"Masala Chai", "\u20B960", LineEmphasis::normal}};
  r.totals = {{"Subtotal", "\u20B9460", LineEmphasis::normal},
              {"GST 5%", "\u20B923", LineEmphasis::normal},
              {"TOTAL", "\u20B9483", LineEmphasis::bold}};
  r.footer = {"If you're reading this crisply,", "your printer is wired up correctly.", "",
              "\u2014 Mirvak POS"};
  r.open_drawer = false;
  return r;
}

std::string print_job(const PrintReceiptPayload& p) {
  std::string out = render_receipt(p.receipt, p.config.paper);
  // Asking to open a drawer that is not wired is ignored.
  if (p.receipt.open_drawer && p.config.has_cash_drawer) out += drawer_pulse(p.config.drawer_pin_5);
  return out;
}

std::string test_job(const PrinterConfig& config) {
  std::string out = render_receipt(test_receipt(), config.paper);
  if (config.has_cash_drawer) out += drawer_pulse(config.drawer_pin_5);
  return out;
}

std::string drawer_kick_job(const PrinterConfig& config) {
  // With no drawer wired no bytes are produced; the caller gets an error instead.
  if (!config.has_cash_drawer) throw core::Error("printer config does not have a cash drawer wired");
  return drawer_pulse(config.drawer_pin_5);
}

}  // namespace mirvak::peripherals

namespace mirvak::core {

using namespace peripherals;

// Only these three strings decode.
LineEmphasis Decoder<LineEmphasis>::decode(const RawValue& value) {
  static const Variants<LineEmphasis> variants{
      {"normal", LineEmphasis::normal}, {"bold", LineEmphasis::bold}, {"large", LineEmphasis::large}};
  return variants.decode(value);
}

// emphasis falls back to normal when absent.
ReceiptLine Decoder<ReceiptLine>::decode(const RawValue& value) {
  static const Record<ReceiptLine> spec = Record<ReceiptLine>("ReceiptLine")
                                              .field("label", &ReceiptLine::label)
                                              .field("amount", &ReceiptLine::amount)
                                              .field("emphasis", &ReceiptLine::emphasis, LineEmphasis::normal);
  return spec.decode(value);
}

// Only open_drawer has a fallback, false.
ReceiptPayload Decoder<ReceiptPayload>::decode(const RawValue& value) {
  static const Record<ReceiptPayload> spec = Record<ReceiptPayload>("ReceiptPayload")
                                                 .field("header", &ReceiptPayload::header)
                                                 .field("title", &ReceiptPayload::title)
                                                 .field("lines", &ReceiptPayload::lines)
                                                 .field("totals", &ReceiptPayload::totals)
                                                 .field("footer", &ReceiptPayload::footer)
                                                 .field("open_drawer", &ReceiptPayload::open_drawer, false);
  return spec.decode(value);
}

// The config and the receipt arrive together and decode through their own Decoder specialisations.
PrintReceiptPayload Decoder<PrintReceiptPayload>::decode(const RawValue& value) {
  static const Record<PrintReceiptPayload> spec = Record<PrintReceiptPayload>("PrintReceiptPayload")
                                                      .field("config", &PrintReceiptPayload::config)
                                                      .field("receipt", &PrintReceiptPayload::receipt);
  return spec.decode(value);
}

}  // namespace mirvak::core
