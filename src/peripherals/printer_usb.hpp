#pragma once

// USB receipt printers through libusb: the send of one buffer in one bulk OUT transfer, and the
// listing of every attached device with its ids and names for the page to choose from.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peripherals/printer_config.hpp"
#include "peripherals/usb_library.hpp"

namespace mirvak::peripherals {

// A vendor or product id in hexadecimal: every leading "0x" is dropped, then an optional '+'
// and at least one hex digit up to 0xFFFF. Throws core::Error with the integer parser's text.
std::uint16_t parse_usb_id(std::string_view text);

// Where a buffer goes: the first bulk OUT endpoint over interfaces, alternate settings and
// endpoints in order, and the interface number of the setting that holds it.
struct BulkOut {
  std::uint8_t interface_number = 0;
  std::uint8_t endpoint = 0;
  bool operator==(const BulkOut&) const = default;
};
std::optional<BulkOut> find_bulk_out(const UsbConfig& config);

// A language table read into `data` (`length` is the read's result, negative on failure):
// its first language, or none when the table is unusable.
std::optional<std::uint16_t> parse_language_table(const unsigned char* data, int length);
// A string descriptor read likewise: its UTF-16LE text as UTF-8, "" for an empty one, none
// when malformed or not valid UTF-16.
std::optional<std::string> parse_string_descriptor(const unsigned char* data, int length);

// Opens the device by its ids, claims the interface of the first bulk OUT endpoint and writes
// the buffer in one transfer; everything taken is released on every path.
void usb_send(UsbLibrary& usb, const UsbTransport& printer, std::string_view bytes);

struct UsbDeviceInfo {
  std::string vendor_id;  // four lower-case hex digits
  std::string product_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool operator==(const UsbDeviceInfo&) const = default;
};
nlohmann::ordered_json to_json(const UsbDeviceInfo& info);

// Every device libusb reports; one that cannot be read is left out, one that cannot be opened
// or named is listed with null names.
std::vector<UsbDeviceInfo> list_usb_devices(UsbLibrary& usb);

}  // namespace mirvak::peripherals
