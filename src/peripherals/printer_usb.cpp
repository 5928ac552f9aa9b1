/*
 * Sends one buffer to a USB printer, and lists attached devices with names read from their string
 * descriptors. The helpers for id parsing, endpoint search and descriptor parsing hold the rules
 * and do no I/O. usb_send and list_usb_devices drive the UsbLibrary: usb_send does init, open,
 * config descriptor, claim and transfer in that order; the listing does init, device list, and for
 * each device a descriptor, an open and string reads. In usb_send each resource goes into a Held
 * guard as soon as it exists, so a throw at any step releases only what was taken.
 */
#include "peripherals/printer_usb.hpp"

#include <fmt/format.h>

#include <array>

#include "core/error.hpp"
#include "core/json_reply.hpp"
#include "core/text.hpp"

namespace mirvak::peripherals {

using core::Error;

namespace {

// A bulk transfer may take up to 10 s; each descriptor read may take 0.2 s, so a listed device
// costs at most three such reads.
constexpr unsigned int kBulkTimeoutMs = 10000;
constexpr unsigned int kControlTimeoutMs = 200;
// A standard USB GET_DESCRIPTOR read from the device. The string type sits in the high byte of
// wValue and the index is OR-ed into the low byte, so index 0 asks for the language table.
constexpr std::uint8_t kRequestTypeIn = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint16_t kStringDescriptor = 0x0300;

// Zero-padded lower-case hex, so 0x1a gives "001a"; the same form is used for listed ids and the
// not-found message.
std::string hex4(std::uint16_t id) { return fmt::format("{:04x}", id); }

// Emits 1 to 4 bytes chosen by range; 0xE9 is below 0x800, so it becomes 0xC3 0xA9.
// parse_string_descriptor rejects lone surrogates before calling this.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Usable only with at least the two header bytes, an even count of whole UTF-16 units, and exactly
// the length that byte 0 declares; a negative read result fails the first test before data is
// touched.
bool well_formed(const unsigned char* data, int length) {
  return length >= 2 && length % 2 == 0 && length == data[0];
}

// Index 0 means the device has no such string, so no request is made; a failed read's negative
// result becomes none in the parser.
std::optional<std::string> read_string(UsbLibrary& usb, UsbLibrary::Handle h, std::uint8_t index,
                                       std::uint16_t language) {
  if (index == 0) return std::nullopt;
  std::array<unsigned char, 255> buf{};
  const int n = usb.control_transfer(h, kRequestTypeIn, kGetDescriptor, kStringDescriptor | index, language,
                                     buf.data(), buf.size(), kControlTimeoutMs);
  return parse_string_descriptor(buf.data(), n);
}

}  // namespace

// Every leading "0x" is dropped ("0x0x1F" reads as 1F, 31), then one '+'. Each digit is
// accumulated in 32 bits and checked at once, so "10000" throws at its fifth digit before anything
// can wrap.
std::uint16_t parse_usb_id(std::string_view text) {
  while (text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.empty()) throw Error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw Error("invalid digit found in string");
  std::uint32_t value = 0;
  // Left to right, a bad digit found before an overflow is the one reported.
  for (const char c : text) {
    const int d = core::hex_digit_value(c);
    if (d < 0) throw Error("invalid digit found in string");
    value = value * 16 + static_cast<std::uint32_t>(d);
    if (value > 0xFFFF) throw Error("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// An address with bit 0x80 clear is OUT, and attribute type 2 is bulk; the first match in
// iteration order wins, and its interface is the one usb_send claims.
std::optional<BulkOut> find_bulk_out(const UsbConfig& config) {
  for (const auto& settings : config.interfaces)
    for (const auto& alt : settings)
      for (const auto& ep : alt.endpoints)
        if ((ep.address & 0x80) == 0 && (ep.attributes & 0x03) == 2) return BulkOut{alt.interface_number, ep.address};
  return std::nullopt;
}

// Length 2 holds no language. After that, well_formed makes the length even and at least 4, so
// bytes 2 and 3 exist; they form the first code, little-endian.
std::optional<std::uint16_t> parse_language_table(const unsigned char* data, int length) {
  if (length <= 2 || !well_formed(data, length)) return std::nullopt;
  return static_cast<std::uint16_t>(data[2] | (data[3] << 8));
}

// A lone low surrogate fails, and a high one needs a low one in the next unit. Example: 0xD83D
// then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which becomes four UTF-8 bytes. A
// header-only descriptor gives "".
std::optional<std::string> parse_string_descriptor(const unsigned char* data, int length) {
  if (!well_formed(data, length)) return std::nullopt;
  std::string out;
  for (int i = 2; i < length; i += 2) {
    std::uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= length) return std::nullopt;
      const std::uint32_t low = data[i + 2] | (data[i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

// Id errors are wrapped with the offending text and the parser's cause before any libusb resource
// exists.
void usb_send(UsbLibrary& usb, const UsbTransport& printer, std::string_view bytes) {
  std::uint16_t vendor, product;
  try {
    vendor = parse_usb_id(printer.vendor_id);
  } catch (const Error& cause) {
    throw Error("invalid vendor_id: " + printer.vendor_id, cause);
  }
  try {
    product = parse_usb_id(printer.product_id);
  } catch (const Error& cause) {
    throw Error("invalid product_id: " + printer.product_id, cause);
  }

  // What has been taken, given back in reverse order on every path.
  struct Held {
    UsbLibrary& usb;
    UsbLibrary::Context ctx = nullptr;
    UsbLibrary::Handle handle = nullptr;
    UsbLibrary::Device device = nullptr;
    UsbLibrary::ConfigRef config = nullptr;
    // Kept as an optional because interface 0 is a valid claim.
    std::optional<int> claimed;
    // Releases in reverse order of taking; each step runs only if its member was set.
    ~Held() {
      if (claimed) usb.release_interface(handle, *claimed);
      if (config) usb.free_config_descriptor(config);
      if (handle) usb.close(handle);
      if (device) usb.unref_device(device);
      if (ctx) usb.exit(ctx);
    }
  } held{usb};

  // held.ctx is set only after init succeeds, so exit is never called on a context that was not
  // made.
  UsbLibrary::Context ctx = nullptr;
  if (const int rc = usb.init(&ctx); rc != 0) throw Error::with_cause("libusb context failed", usb_error_text(rc));
  held.ctx = ctx;

  held.handle = usb.open_device_with_vid_pid(held.ctx, vendor, product);
  if (!held.handle)
    throw Error(fmt::format(
        "USB printer {}:{} not found \u2014 is it powered on and may this user open it (a udev rule)?", hex4(vendor),
        hex4(product)));
  // The device from the handle gets its own reference, which Held returns after the handle is
  // closed.
  held.device = usb.get_device(held.handle);
  usb.ref_device(held.device);

  UsbConfig config;
  UsbLibrary::ConfigRef ref = nullptr;
  if (const int rc = usb.get_active_config_descriptor(held.device, config, &ref); rc != 0)
    throw Error::with_cause("usb config desc failed", usb_error_text(rc));
  held.config = ref;

  const auto out = find_bulk_out(config);
  if (!out) throw Error("no bulk OUT endpoint on USB printer");

  if (const int rc = usb.claim_interface(held.handle, out->interface_number); rc != 0)
    throw Error::with_cause("usb claim_interface failed", usb_error_text(rc));
  held.claimed = out->interface_number;

  // bulk_transfer takes a writable pointer, so the view is copied first.
  std::string buffer(bytes);
  int transferred = 0;
  const int rc = usb.bulk_transfer(held.handle, out->endpoint, reinterpret_cast<unsigned char*>(buffer.data()),
                                   static_cast<int>(buffer.size()), &transferred, kBulkTimeoutMs);
  // A transfer cut short after some bytes went out still printed them.
  const bool partial_ok = (rc == kUsbErrorTimeout || rc == kUsbErrorInterrupted) && transferred > 0;
  // A timeout after 40 of 100 bytes counts as sent; a timeout with nothing transferred, or any
  // other error, throws.
  if (rc != 0 && !partial_ok) throw Error::with_cause("usb bulk write failed", usb_error_text(rc));
}

nlohmann::ordered_json to_json(const UsbDeviceInfo& info) {
  nlohmann::ordered_json j;
  j["vendor_id"] = info.vendor_id;
  j["product_id"] = info.product_id;
  j["manufacturer"] = core::or_null(info.manufacturer);
  j["product"] = core::or_null(info.product);
  return j;
}

std::vector<UsbDeviceInfo> list_usb_devices(UsbLibrary& usb) {
  UsbLibrary::Context ctx = nullptr;
  if (const int rc = usb.init(&ctx); rc != 0) throw Error::with_cause("libusb context failed", usb_error_text(rc));
  std::vector<UsbLibrary::Device> devices;
  void* list = nullptr;
  // On failure the list and context are given back here before throwing.
  if (const int rc = usb.get_device_list(ctx, devices, &list); rc < 0) {
    usb.free_device_list(list);
    usb.exit(ctx);
    throw Error(usb_error_text(rc));
  }

  std::vector<UsbDeviceInfo> out;
  for (auto* dev : devices) {
    UsbDeviceDescriptor d;
    // A device whose descriptor cannot be read is skipped; one that cannot be opened is still
    // listed, with null names.
    if (usb.get_device_descriptor(dev, d) != 0) continue;
    UsbDeviceInfo info{hex4(d.vendor_id), hex4(d.product_id), std::nullopt, std::nullopt};
    UsbLibrary::Handle h = nullptr;
    if (usb.open(dev, &h) == 0 && h) {
      std::array<unsigned char, 255> buf{};
      const int n = usb.control_transfer(h, kRequestTypeIn, kGetDescriptor, kStringDescriptor, 0, buf.data(),
                                         buf.size(), kControlTimeoutMs);
      // Without a usable language table neither name is read; each read uses the table's first
      // language.
      if (const auto language = parse_language_table(buf.data(), n)) {
        info.manufacturer = read_string(usb, h, d.manufacturer_index, *language);
        info.product = read_string(usb, h, d.product_index, *language);
      }
      usb.close(h);
    }
    out.push_back(std::move(info));
  }
  usb.free_device_list(list);
  usb.exit(ctx);
  return out;
}

}  // namespace mirvak::peripherals
