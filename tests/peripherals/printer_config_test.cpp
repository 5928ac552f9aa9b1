/*
 * Checks how a printer configuration is decoded from JSON. decode_config folds the decoder's
 * outcome into one variant, so accepted cases compare the whole record and refused ones compare
 * the decoder's exact message. Absent fields take defaults (port 9100, paper mm80, both flags
 * false), while fields of the other transport and unknown fields are ignored.
 */
#include "peripherals/printer_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::peripherals {
namespace {

using core::decode_text;

// The decoded record, or the decoder's message.
std::variant<PrinterConfig, std::string> decode_config(const std::string& json) {
  try {
    return decode_text<PrinterConfig>(json);
  } catch (const core::DecodeError& e) {
    // Only a DecodeError becomes a message; any other exception escapes and fails the test.
    return std::string(e.what());
  }
}

TEST(PrinterConfigDecode, AcceptedConfigs) {
  struct Case {
    const char* json;
    PrinterConfig want;
  };
  // Key order does not matter, as the third case puts transport last; in the integer form 0
  // selects tcp and 1 selects usb.
  const Case cases[] = {
      {R"({"transport":"tcp","host":"10.0.0.5"})", {TcpTransport{"10.0.0.5", 9100}, PaperWidth::mm80, false, false}},
      {R"({"transport":"usb","vendor_id":"0x04b8","product_id":"0202","host":"10.0.0.5"})",
       {UsbTransport{"0x04b8", "0202"}, PaperWidth::mm80, false, false}},
      {R"({"paper":"mm58","host":"p","port":515,"has_cash_drawer":true,"drawer_pin_5":true,)"
       R"("transport":"tcp","extra":1})",
       {TcpTransport{"p", 515}, PaperWidth::mm58, true, true}},
      // The variant's position stands for its name.
      {R"({"transport":1,"vendor_id":"1","product_id":"2"})", {UsbTransport{"1", "2"}, PaperWidth::mm80, false, false}},
      {R"({"transport":0,"host":"h","vendor_id":"x"})", {TcpTransport{"h", 9100}, PaperWidth::mm80, false, false}},
      // A malformed id decodes; it fails only when sent.
      {R"({"transport":"usb","vendor_id":"0X04B8","product_id":""})",
       {UsbTransport{"0X04B8", ""}, PaperWidth::mm80, false, false}},
  };
  for (const auto& c : cases) {
    const auto got = decode_config(c.json);
    // The streamed message is built only when the assertion fails, so std::get of the string never
    // runs on a decoded record.
    ASSERT_TRUE(std::holds_alternative<PrinterConfig>(got)) << c.json << ": " << std::get<std::string>(got);
    EXPECT_EQ(std::get<PrinterConfig>(got), c.want) << c.json;
  }
}

TEST(PrinterConfigDecode, RefusedConfigs) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A duplicated key is refused even when both values agree. The port must be a JSON number within
  // 16 bits, the required fields depend on the chosen transport, and a top-level array or string
  // is refused with the type it found.
  const Case cases[] = {
      {R"({"host":"10.0.0.5"})", "missing field `transport`"},
      {R"({"transport":"tcp","host":"h","paper":"mm76"})", "unknown variant `mm76`, expected `mm58` or `mm80`"},
      {R"({"transport":"tcp","host":"h","port":"9100"})", R"(invalid type: string "9100", expected u16)"},
      {R"({"transport":"tcp","host":"h","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"transport":"tcp","host":"h","paper":"mm58","paper":"mm80"})", "duplicate field `paper`"},
      {R"({"transport":"tcp","transport":"tcp","host":"h"})", "duplicate field `transport`"},
      {R"({"transport":"tcp","host":"h","host":"g"})", "duplicate field `host`"},
      {R"({"transport":2,"host":"h"})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"transport":"serial"})", "unknown variant `serial`, expected `tcp` or `usb`"},
      {R"({"transport":"tcp"})", "missing field `host`"},
      {R"({"transport":"usb","product_id":"1"})", "missing field `vendor_id`"},
      {R"({"transport":"usb","vendor_id":"1"})", "missing field `product_id`"},
      {R"({"transport":"tcp","host":"h","has_cash_drawer":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"(["tcp","h"])", "invalid type: sequence, expected struct PrinterConfig"},
      {R"("tcp")", R"(invalid type: string "tcp", expected struct PrinterConfig)"},
  };
  for (const auto& c : cases) {
    const auto got = decode_config(c.json);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.json;
    EXPECT_EQ(std::get<std::string>(got), c.message) << c.json;
  }
}

TEST(PrinterConfigDecode, PaperColumns) {
  EXPECT_EQ(paper_columns(PaperWidth::mm58), 32u);
  EXPECT_EQ(paper_columns(PaperWidth::mm80), 42u);
}

}  // namespace
}  // namespace mirvak::peripherals
