/*
 * Gives the printable columns of a paper width and decodes a printer configuration from a raw
 * value. The object is flat: paper and the two drawer flags are read as they come and every other
 * member is set aside. Once all members are seen, the transport tag picks which set-aside keys are
 * read as the TCP or USB transport, and set-aside keys that the chosen transport does not name are
 * not read.
 */
#include "peripherals/printer_config.hpp"

#include <vector>

namespace mirvak::peripherals {

// Any width other than mm58 gives 42.
std::size_t paper_columns(PaperWidth paper) { return paper == PaperWidth::mm58 ? 32 : 42; }

}  // namespace mirvak::peripherals

namespace mirvak::core {

using peripherals::PaperWidth;
using peripherals::PrinterConfig;
using peripherals::PrinterTransport;
using peripherals::TcpTransport;
using peripherals::UsbTransport;

namespace {

// The set-aside member of that key, or null; a repeat is a duplicate field.
const RawValue* unique_member(const std::vector<const RawMember*>& rest, std::string_view key) {
  // Scans every member rather than stopping at the first match, so a second member with the key is
  // reported.
  const RawValue* found = nullptr;
  for (const auto* m : rest) {
    if (m->key != key) continue;
    if (found) duplicate_field(key);
    found = &m->value;
  }
  return found;
}

enum class Tag { tcp, usb };

Tag decode_tag(const RawValue& value) {
  static const std::vector<std::string_view> names{"tcp", "usb"};
  // The tag is taken as a name or as an index, 0 for tcp and 1 for usb; a value read as signed is
  // refused.
  switch (value.kind()) {
    case RawValue::Kind::String:
      if (value.as_string() == "tcp") return Tag::tcp;
      if (value.as_string() == "usb") return Tag::usb;
      unknown_variant(value.as_string(), names);
    case RawValue::Kind::Unsigned:
      if (value.as_unsigned() == 0) return Tag::tcp;
      if (value.as_unsigned() == 1) return Tag::usb;
      invalid_value(value, "variant index 0 <= i < 2");
    case RawValue::Kind::Signed:
      invalid_value(value, "variant index 0 <= i < 2");
    default:
      invalid_type(value, "variant identifier");
  }
}

PrinterTransport decode_transport(const std::vector<const RawMember*>& rest) {
  const RawValue* tag = unique_member(rest, "transport");
  if (!tag) missing_field("transport");
  if (decode_tag(*tag) == Tag::tcp) {
    // Duplicates are found while the members are read, before a missing one is named.
    const RawValue* host = unique_member(rest, "host");
    const RawValue* port = unique_member(rest, "port");
    TcpTransport t;
    if (host) t.host = decode<std::string>(*host);
    // The port may be absent and then stays 9100; the host is required.
    if (port) t.port = decode<std::uint16_t>(*port);
    if (!host) missing_field("host");
    return t;
  }
  const RawValue* vendor = unique_member(rest, "vendor_id");
  const RawValue* product = unique_member(rest, "product_id");
  UsbTransport u;
  if (vendor) u.vendor_id = decode<std::string>(*vendor);
  if (product) u.product_id = decode<std::string>(*product);
  if (!vendor) missing_field("vendor_id");
  if (!product) missing_field("product_id");
  return u;
}

}  // namespace

PaperWidth Decoder<PaperWidth>::decode(const RawValue& value) {
  static const Variants<PaperWidth> variants{{"mm58", PaperWidth::mm58}, {"mm80", PaperWidth::mm80}};
  return variants.decode(value);
}

PrinterConfig Decoder<PrinterConfig>::decode(const RawValue& value) {
  if (!value.is_object()) invalid_type(value, "struct PrinterConfig");
  PrinterConfig out;
  // Each directly read key may appear once, and these flags catch a repeat.
  bool seen_paper = false, seen_drawer = false, seen_pin = false;
  std::vector<const RawMember*> rest;
  for (const auto& m : value.members()) {
    auto direct = [&](bool& seen, auto& field) {
      if (seen) duplicate_field(m.key);
      seen = true;
      // Decodes with the field's own type, so one lambda serves the enum and both flags.
      field = core::decode<std::decay_t<decltype(field)>>(m.value);
    };
    if (m.key == "paper")
      direct(seen_paper, out.paper);
    else if (m.key == "has_cash_drawer")
      direct(seen_drawer, out.has_cash_drawer);
    else if (m.key == "drawer_pin_5")
      direct(seen_pin, out.drawer_pin_5);
    else
      rest.push_back(&m);
  }
  // Decoded after the loop, so the tag may come before or after the transport's fields; an absent
  // paper or flag keeps its default.
  out.transport = decode_transport(rest);
  return out;
}

}  // namespace mirvak::core
