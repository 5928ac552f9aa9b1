/*
 * Tests that render_receipt turns a ReceiptPayload into an exact byte string for each paper width,
 * and that the test, print and drawer-kick jobs add a drawer pulse only when the config and the
 * receipt call for one. Each expected value is built from the command constants and padding
 * helpers below, in the same order the renderer writes them: a centred bold header, the large
 * title, a rule, left-aligned items, a second rule, bold totals, a centred footer and the end
 * sequence. The decoding tests check that PrintReceiptPayload accepts both the object form and the
 * array form, ignores unknown members and fills in defaults. They also check the exact message for
 * each refused payload.
 */
#include "peripherals/receipt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/decode_message.hpp"

namespace mirvak::peripherals {
namespace {

using namespace std::string_literals;

// Expected outputs are whole concatenations of these constants, so any change in the order or
// number of commands the renderer emits fails the exact comparisons.
const std::string kInit = "\x1B\x40"s, kCentre = "\x1B\x61\x01"s, kLeft = "\x1B\x61\x00"s;
const std::string kBoldOn = "\x1B\x45\x01"s, kBoldOff = "\x1B\x45\x00"s;
const std::string kLarge = "\x1D\x21\x11"s, kNormal = "\x1D\x21\x00"s;
const std::string kEnd = "\x1B\x64\x03\x1D\x56\x01"s;
const std::string kPin2 = "\x1B\x70\x00\x19\xFA"s, kPin5 = "\x1B\x70\x01\x19\xFA"s;

// Padding is counted in bytes, like every width in these tests.
std::string sp(std::size_t n) { return std::string(n, ' '); }
// A full-width rule ends in a line feed; it is 42 dashes on mm80 and 32 on mm58, as the expected
// receipts show.
std::string rule(std::size_t n) { return std::string(n, '-') + "\n"; }

// Sets the title to "T" and leaves every other part empty, so the item block is the only part of
// the output that varies.
ReceiptPayload with_lines(std::vector<ReceiptLine> lines) {
  ReceiptPayload r;
  r.title = "T";
  r.lines = std::move(lines);
  return r;
}

// The bytes of a receipt with only item lines, between the first rule's ESC a 0 and the second rule.
std::string item_block(const ReceiptPayload& r, PaperWidth paper) {
  // EXPECT rather than ASSERT is used below, because gtest's ASSERT macros can only appear in
  // functions returning void.
  const std::string out = render_receipt(r, paper);
  const std::size_t w = paper_columns(paper);
  const std::string before = rule(w) + kLeft;
  const std::size_t start = out.find(before);
  EXPECT_NE(start, std::string::npos);
  // The item block starts after the rule and the left-align command, and it ends where the next
  // full rule begins.
  const std::size_t from = start + before.size();
  const std::size_t end = out.find(rule(w), from);
  EXPECT_NE(end, std::string::npos);
  return out.substr(from, end - from);
}

// With no header, lines, totals or footer, the bold pairs, both rules and the alignment commands
// are still emitted around empty sections; mm80 gives 42 columns.
TEST(RenderReceipt, EmptyReceipt) {
  ReceiptPayload r;
  r.title = "TEST";
  const std::string want = kInit + kCentre + kBoldOn + kBoldOff + "\n" + kLarge + "TEST\n" + kNormal + rule(42) +
                           kLeft + rule(42) + kBoldOn + kBoldOff + "\n" + kCentre + kEnd;
  EXPECT_EQ(render_receipt(r, PaperWidth::mm80), want);
}

// The title is 61 bytes on 32-column paper, yet it appears unbroken between the size commands.
TEST(RenderReceipt, TitleIsNeverWrapped) {
  ReceiptPayload r;
  r.title = std::string(50, 'X') + " " + std::string(10, 'Y');
  const std::string out = render_receipt(r, PaperWidth::mm58);
  EXPECT_NE(out.find(kLarge + r.title + "\n" + kNormal), std::string::npos);
}

TEST(RenderReceipt, TwoColumnLines) {
  struct Case {
    const char* what;
    ReceiptLine line;
    PaperWidth paper;
    std::string want;
  };
  // Forty bytes, so it cannot share a 32-column row with a six-byte amount.
  const std::string label40 = "Chicken tikka masala with garlic naan xl";
  // Worked widths: "Paneer Tikka" is 12 bytes and "₹280" is 6, so 24 spaces make 42; 35 + 1 + 6 =
  // 42; on mm58 the label wraps at 32 − 6 − 1 = 25, giving "Chicken tikka masala with", and the
  // second row is 14 + 12 + 6 = 32.
  const Case cases[] = {
      {"label and amount fill the width", {"Paneer Tikka", "\u20B9280"}, PaperWidth::mm80,
       "Paneer Tikka" + sp(24) + "\u20B9280\n"},
      {"no amount pads to the width", {"Tea", std::nullopt}, PaperWidth::mm80, "Tea" + sp(39) + "\n"},
      {"exactly one space left", {std::string(35, 'a'), "\u20B9100"}, PaperWidth::mm80,
       std::string(35, 'a') + " \u20B9100\n"},
      {"long label wraps to W - A - 1 columns", {label40, "\u20B9120"}, PaperWidth::mm58,
       "Chicken tikka masala with\ngarlic naan xl" + sp(12) + "\u20B9120\n"},
      // A rupee sign takes three bytes; the widths count bytes.
      {"bytes not characters", {"\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9", "1"}, PaperWidth::mm58,
       "\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9\u20B9" + sp(4) + "1\n"},
      {"line feed in a fitting label is kept", {"a\nb", "x"}, PaperWidth::mm58, "a\nb" + sp(28) + "x\n"},
      {"amount longer than the paper", {"Tea", std::string(40, '9')}, PaperWidth::mm58,
       "T\ne\na" + std::string(40, '9') + "\n"},
  };
  // More worked widths: nine rupee signs are 27 bytes, so 27 + 4 + 1 = 32; the label "a\nb" counts
  // as 3 bytes, so 3 + 28 + 1 = 32; with a 40-byte amount the label wraps one character per row
  // and the amount follows with no padding.
  for (const auto& c : cases) EXPECT_EQ(item_block(with_lines({c.line}), c.paper), c.want) << c.what;
}

// An empty header entry becomes an empty line inside the bold section. On 32 columns the footer
// breaks at a space, because "one two three four five six" is 27 bytes and adding " seven" would
// make 33.
TEST(RenderReceipt, HeaderAndFooterWrapAndKeepEmptyEntries) {
  ReceiptPayload r;
  r.header = {"a\nb", ""};
  r.title = "T";
  r.footer = {"", "one two three four five six seven"};
  const std::string want = kInit + kCentre + kBoldOn + "a\nb\n\n" + kBoldOff + "\n" + kLarge + "T\n" + kNormal +
                           rule(32) + kLeft + rule(32) + kBoldOn + kBoldOff + "\n" + kCentre +
                           "\none two three four five six\nseven\n" + kEnd;
  EXPECT_EQ(render_receipt(r, PaperWidth::mm58), want);
}

// The built-in receipt, character for character.
std::string test_receipt_bytes(PaperWidth paper) {
  if (paper == PaperWidth::mm80) {
    return kInit + kCentre + kBoldOn + "Mirvak POS\nThermal printer test\n" + kBoldOff + "\n" + kLarge + "TEST\n" +
           kNormal + rule(42) + kLeft + "Paneer Tikka" + sp(24) + "\u20B9280\n" + "Butter Naan \u00D7 2" + sp(20) +
           "\u20B9120\n" + "Masala Chai" + sp(26) + "\u20B960\n" + rule(42) + kBoldOn + "Subtotal" + sp(28) +
           "\u20B9460\n" + "GST 5%" + sp(31) + "\u20B923\n" + "TOTAL" + sp(31) + "\u20B9483\n" + kBoldOff + "\n" +
           kCentre + "If you're reading this crisply,\nyour printer is wired up correctly.\n\n\u2014 Mirvak POS\n" +
           kEnd;
  }
  return kInit + kCentre + kBoldOn + "Mirvak POS\nThermal printer test\n" + kBoldOff + "\n" + kLarge + "TEST\n" +
         kNormal + rule(32) + kLeft + "Paneer Tikka" + sp(14) + "\u20B9280\n" + "Butter Naan \u00D7 2" + sp(10) +
         "\u20B9120\n" + "Masala Chai" + sp(16) + "\u20B960\n" + rule(32) + kBoldOn + "Subtotal" + sp(18) +
         "\u20B9460\n" + "GST 5%" + sp(21) + "\u20B923\n" + "TOTAL" + sp(21) + "\u20B9483\n" + kBoldOff + "\n" +
         kCentre + "If you're reading this crisply,\nyour printer is wired up\ncorrectly.\n\n\u2014 Mirvak POS\n" +
         kEnd;
}

TEST(PrintJobs, TestReceiptOnBothPapers) {
  for (const auto paper : {PaperWidth::mm80, PaperWidth::mm58}) {
    // The members are the transport, the paper, has_cash_drawer and drawer_pin_5, in that order,
    // as the drawer tests below show by toggling them.
    PrinterConfig config{TcpTransport{"h"}, paper, false, false};
    EXPECT_EQ(test_job(config), test_receipt_bytes(paper)) << static_cast<int>(paper);
  }
}

// test_job pulses whenever a drawer is wired, while print_job also needs receipt.open_drawer; in
// both cases the pulse is appended after the end sequence.
TEST(PrintJobs, DrawerPulseFollowsTheCut) {
  PrinterConfig config{TcpTransport{"h"}, PaperWidth::mm80, true, false};
  EXPECT_EQ(test_job(config), test_receipt_bytes(PaperWidth::mm80) + kPin2);
  config.drawer_pin_5 = true;
  EXPECT_EQ(test_job(config), test_receipt_bytes(PaperWidth::mm80) + kPin5);

  PrintReceiptPayload p{config, test_receipt()};
  EXPECT_EQ(print_job(p), test_receipt_bytes(PaperWidth::mm80)) << "open_drawer false sends no pulse";
  p.receipt.open_drawer = true;
  EXPECT_EQ(print_job(p), test_receipt_bytes(PaperWidth::mm80) + kPin5);
  p.config.has_cash_drawer = false;
  EXPECT_EQ(print_job(p), test_receipt_bytes(PaperWidth::mm80)) << "no drawer wired: no pulse";
}

// The kick job is only the pulse bytes: the pin choice selects between the two pulses, and a
// config with no drawer throws core::Error.
TEST(PrintJobs, DrawerKick) {
  PrinterConfig config{TcpTransport{"h"}, PaperWidth::mm58, true, true};
  EXPECT_EQ(drawer_kick_job(config), kPin5);
  config.drawer_pin_5 = false;
  EXPECT_EQ(drawer_kick_job(config), kPin2);
  config.has_cash_drawer = false;
  try {
    drawer_kick_job(config);
    FAIL() << "a kick without a drawer must fail";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "printer config does not have a cash drawer wired");
  }
}

// ---------------------------------------------------------------- decoding

const std::string kConfig = R"("config":{"transport":"tcp","host":"h"})";

// A tcp transport given only a host decodes with port 9100. Unknown members x, y and z are
// ignored, an absent emphasis becomes normal, and both an absent and a null amount become nullopt.
TEST(ReceiptDecode, AcceptedPayload) {
  const auto p = core::decode_text<PrintReceiptPayload>(
      "{" + kConfig +
      R"(,"receipt":{"header":["H"],"title":"T","x":1,"lines":[{"label":"a","emphasis":"large","y":2}],)"
      R"("totals":[{"label":"b","amount":"1","emphasis":"bold"},{"label":"c","amount":null}],"footer":[]},"z":3})");
  EXPECT_EQ(p.config.transport, PrinterTransport(TcpTransport{"h", 9100}));
  EXPECT_EQ(p.receipt.header, std::vector<std::string>{"H"});
  EXPECT_FALSE(p.receipt.open_drawer);
  ASSERT_EQ(p.receipt.lines.size(), 1u);
  EXPECT_EQ(p.receipt.lines[0].emphasis, LineEmphasis::large);
  EXPECT_EQ(p.receipt.lines[0].amount, std::nullopt);
  ASSERT_EQ(p.receipt.totals.size(), 2u);
  EXPECT_EQ(p.receipt.totals[0].amount, std::optional<std::string>("1"));
  EXPECT_EQ(p.receipt.totals[0].emphasis, LineEmphasis::bold);
  EXPECT_EQ(p.receipt.totals[1].emphasis, LineEmphasis::normal);

  // The array form: members in declared order, defaults at the end.
  const auto a = core::decode_text<ReceiptPayload>(R"([["H"],"T",[["a","1","bold"]],[],[],true])");
  EXPECT_TRUE(a.open_drawer);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0].emphasis, LineEmphasis::bold);
}

// Each case is refused, and decode_message returns the error text that is compared here.
TEST(ReceiptDecode, RefusedPayloads) {
  struct Case {
    std::string json;
    const char* message;
  };
  // The prefix and suffix of a receipt whose lines array is left open, so that a case can insert
  // one line object between them.
  const std::string r = R"("receipt":{"header":[],"title":"T","lines":[)";
  const std::string tail = R"(],"totals":[],"footer":[]})";
  const Case cases[] = {
      {"{" + kConfig + "}", "missing field `receipt`"},
      {"{" + r + tail + "}", "missing field `config`"},
      {"{" + kConfig + R"(,"receipt":{"header":[],"lines":[],"totals":[],"footer":[]}})", "missing field `title`"},
      {"{" + kConfig + "," + r + R"({"amount":"1"})" + tail + "}", "missing field `label`"},
      {"{" + kConfig + "," + r + R"({"label":"a","label":"b"})" + tail + "}", "duplicate field `label`"},
      {"{" + kConfig + "," + kConfig + "," + r + tail + "}", "duplicate field `config`"},
      {"{" + kConfig + "," + r + R"({"label":"a","emphasis":"italic"})" + tail + "}",
       "unknown variant `italic`, expected one of `normal`, `bold`, `large`"},
      {"{" + kConfig + "," + r + R"({"label":"a","amount":280})" + tail + "}",
       "invalid type: integer `280`, expected a string"},
      {"{" + kConfig + R"(,"receipt":{"header":[],"title":"T","lines":[],"totals":[],"footer":[],"open_drawer":1}})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::decode_message<PrintReceiptPayload>(c.json), c.message) << c.json;
}

}  // namespace
}  // namespace mirvak::peripherals
