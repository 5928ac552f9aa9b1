/*
 * Tests the USB printer code without hardware: id parsing, the decoding of string and language
 * descriptors, the choice of the bulk OUT endpoint, and usb_send and list_usb_devices run against
 * FakeUsb. FakeUsb implements UsbLibrary, returns the results a test sets and appends a text for
 * most calls, so tests assert both the error text and the exact order in which resources are taken
 * and given back.
 */
#include "peripherals/printer_usb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "core/error.hpp"

namespace mirvak::peripherals {
namespace {

using testing::ElementsAre;

// ---------------------------------------------------------------- ids

TEST(UsbId, Parsing) {
  struct Case {
    const char* text;
    int want;  // -1: fails with `error`
    const char* error;
  };
  // Accepted: hex digits of either case, an optional lowercase 0x (even doubled) and one leading
  // plus. Leading zeros are fine while the value fits in 16 bits, so 004b8 parses and 10000 does
  // not. Refused: uppercase 0X, a bare prefix, any sign other than one plus, and a trailing space.
  const Case cases[] = {
      {"04b8", 0x04B8, ""},
      {"0x04b8", 0x04B8, ""},
      {"0x0x04b8", 0x04B8, ""},
      {"+4b8", 0x04B8, ""},
      {"004b8", 0x04B8, ""},
      {"FFFF", 0xFFFF, ""},
      {"0X04B8", -1, "invalid digit found in string"},
      {"", -1, "cannot parse integer from empty string"},
      {"0x", -1, "cannot parse integer from empty string"},
      {"10000", -1, "number too large to fit in target type"},
      {"+", -1, "invalid digit found in string"},
      {"-1", -1, "invalid digit found in string"},
      {"++1", -1, "invalid digit found in string"},
      {"04b8 ", -1, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    if (c.want >= 0) {
      EXPECT_EQ(parse_usb_id(c.text), c.want) << c.text;
      continue;
    }
    try {
      parse_usb_id(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.chain_text(), c.error) << c.text;
    }
  }
}

// ---------------------------------------------------------------- descriptors

std::vector<unsigned char> descriptor(std::vector<std::uint16_t> units, int extra_length = 0) {
  // Byte 0 is the total length and byte 1 is the string descriptor type 3; each UTF-16 unit
  // follows, low byte first. extra_length makes the length byte disagree with the real size:
  // descriptor({'a', 'b'}, 2) gives {8, 3, 'a', 0, 'b', 0}.
  std::vector<unsigned char> d{0, 3};
  for (auto u : units) {
    d.push_back(static_cast<unsigned char>(u & 0xFF));
    d.push_back(static_cast<unsigned char>(u >> 8));
  }
  d[0] = static_cast<unsigned char>(d.size() + extra_length);
  return d;
}

TEST(UsbDescriptors, StringDescriptor) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::optional<std::string> want;
  };
  // Units are decoded from UTF-16 to UTF-8, and a surrogate pair becomes one code point. A
  // descriptor is refused when its length is odd, below 2 or different from byte 0, or when a
  // surrogate lacks its partner.
  const Case cases[] = {
      {"text", descriptor({'E', 'P', 'S', 'O', 'N'}), "EPSON"},
      {"length 2 is empty", descriptor({}), ""},
      {"non-ASCII", descriptor({0x00E9, 0x20B9}), "\u00E9\u20B9"},
      {"surrogate pair", descriptor({0xD83D, 0xDDA8}), "\U0001F5A8"},
      {"odd length", {3, 3, 'a'}, std::nullopt},
      {"length below 2", {1}, std::nullopt},
      {"length differs from the first byte", descriptor({'a', 'b'}, 2), std::nullopt},
      {"lone low surrogate", descriptor({'a', 0xDC00}), std::nullopt},
      {"high surrogate without its pair", descriptor({0xD83D, 'a'}), std::nullopt},
      {"high surrogate at the end", descriptor({'a', 0xD83D}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_string_descriptor(c.bytes.data(), static_cast<int>(c.bytes.size())), c.want) << c.what;
  // A negative length, as a failed read reports it, is refused even though these bytes form a
  // valid descriptor.
  const unsigned char any[4] = {4, 3, 'a', 0};
  EXPECT_EQ(parse_string_descriptor(any, -7), std::nullopt) << "a failed read";
}

TEST(UsbDescriptors, LanguageTable) {
  const auto two = descriptor({0x0409, 0x0407});
  // The first language listed is returned. In the cases below, 5 is odd and 4 differs from the 6
  // that byte 0 holds.
  EXPECT_EQ(parse_language_table(two.data(), static_cast<int>(two.size())), 0x0409);
  const auto none = descriptor({});
  EXPECT_EQ(parse_language_table(none.data(), 2), std::nullopt) << "no language";
  EXPECT_EQ(parse_language_table(two.data(), 5), std::nullopt) << "odd";
  EXPECT_EQ(parse_language_table(two.data(), 4), std::nullopt) << "length differs";
  EXPECT_EQ(parse_language_table(two.data(), -1), std::nullopt) << "failed read";
}

TEST(UsbDescriptors, FirstBulkOutEndpoint) {
  // Each endpoint is an address, whose high bit marks IN, and a transfer type, where 2 is bulk and
  // 3 is interrupt. So 0x81 is bulk IN and 0x03 is interrupt OUT.
  const UsbEndpoint bulk_in{0x81, 2}, bulk_out2{0x02, 2}, int_out{0x03, 3}, bulk_out4{0x04, 2};
  UsbConfig config;
  // interfaces holds each interface's alternate settings, each an interface number with its
  // endpoints; the search goes setting by setting in that order.
  config.interfaces = {{{0, {bulk_in, int_out}}, {0, {bulk_out2}}}, {{1, {bulk_out4}}}};
  EXPECT_EQ(find_bulk_out(config), (BulkOut{0, 0x02})) << "alternate setting 1 of interface 0 comes first";
  config.interfaces = {{{0, {bulk_in}}}, {{3, {int_out, bulk_out4}}}};
  EXPECT_EQ(find_bulk_out(config), (BulkOut{3, 0x04})) << "the setting's own interface number";
  config.interfaces = {{{0, {bulk_in, int_out}}}};
  EXPECT_EQ(find_bulk_out(config), std::nullopt);
}

// ---------------------------------------------------------------- a fake libusb

// Records every call in order; devices and results are set by the test.
class FakeUsb : public UsbLibrary {
 public:
  // A device in the fake's list; its address serves as the Device, and as the Handle once opened.
  struct FakeDevice {
    std::optional<UsbDeviceDescriptor> descriptor;  // none: reading it fails
    bool opens = true;
    std::map<std::uint16_t, std::vector<unsigned char>> strings;  // by descriptor value | index
  };

  std::vector<std::string> calls;
  int init_result = 0;
  int list_result = 0;
  std::vector<FakeDevice> devices;
  bool vid_pid_found = true;
  int config_result = 0;
  UsbConfig config;
  int claim_result = 0;
  int bulk_result = 0;
  int bulk_transferred = -1;  // -1: the whole buffer
  // The language id of the last string read, other than the language table itself; it stays 0xFFFF
  // until such a read.
  std::uint16_t control_index_seen = 0xFFFF;

  int init(Context* out) override {
    calls.push_back("init");
    *out = init_result == 0 ? this : nullptr;
    return init_result;
  }
  void exit(Context) override { calls.push_back("exit"); }
  // On failure the list pointer is null, so free_device_list records its null form; on success it
  // points at devices and the count is returned.
  int get_device_list(Context, std::vector<Device>& out, void** list) override {
    calls.push_back("get_device_list");
    *list = list_result < 0 ? nullptr : &devices;
    if (list_result < 0) return list_result;
    for (auto& d : devices) out.push_back(&d);
    return static_cast<int>(devices.size());
  }
  void free_device_list(void* list) override { calls.push_back(list ? "free_device_list" : "free_device_list(null)"); }
  void ref_device(Device) override { calls.push_back("ref_device"); }
  void unref_device(Device) override { calls.push_back("unref_device"); }
  int get_device_descriptor(Device dev, UsbDeviceDescriptor& out) override {
    auto* d = static_cast<FakeDevice*>(dev);
    if (!d->descriptor) return -1;
    out = *d->descriptor;
    return 0;
  }
  int open(Device dev, Handle* out) override {
    auto* d = static_cast<FakeDevice*>(dev);
    calls.push_back("open");
    *out = d->opens ? d : nullptr;
    return d->opens ? 0 : -3;
  }
  // The handle returned here is the fake itself, not a FakeDevice, and get_device returns the fake
  // as well.
  Handle open_device_with_vid_pid(Context, std::uint16_t v, std::uint16_t p) override {
    calls.push_back(fmt::format("open_device_with_vid_pid {:04x}:{:04x}", v, p));
    return vid_pid_found ? this : nullptr;
  }
  Device get_device(Handle) override {
    calls.push_back("get_device");
    return this;
  }
  void close(Handle) override { calls.push_back("close"); }
  int get_active_config_descriptor(Device, UsbConfig& out, ConfigRef* ref) override {
    calls.push_back("get_active_config_descriptor");
    if (config_result != 0) return config_result;
    out = config;
    *ref = &config;
    return 0;
  }
  void free_config_descriptor(ConfigRef) override { calls.push_back("free_config_descriptor"); }
  int claim_interface(Handle, int n) override {
    calls.push_back(fmt::format("claim_interface {}", n));
    return claim_result;
  }
  int release_interface(Handle, int n) override {
    calls.push_back(fmt::format("release_interface {}", n));
    return 0;
  }
  // Each request must be the standard GET_DESCRIPTOR read from device to host, into a 255-byte
  // buffer with a 200 ms limit. value is type 3 shifted up by eight plus the string index, so
  // 0x0300 is the language table; for the other strings, index carries the language.
  int control_transfer(Handle h, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                       unsigned char* data, std::uint16_t length, unsigned int timeout) override {
    EXPECT_EQ(type, 0x80);
    EXPECT_EQ(request, 6);
    EXPECT_EQ(length, 255);
    EXPECT_EQ(timeout, 200u);
    if (value != 0x0300) control_index_seen = index;
    auto* d = static_cast<FakeDevice*>(h);
    const auto it = d->strings.find(value);
    if (it == d->strings.end()) return -9;
    std::copy(it->second.begin(), it->second.end(), data);
    return static_cast<int>(it->second.size());
  }
  int bulk_transfer(Handle, unsigned char ep, unsigned char*, int length, int* transferred,
                    unsigned int timeout) override {
    // Records endpoint, length and limit, e.g. bulk_transfer 0x01 3 10000 for the default three
    // bytes.
    calls.push_back(fmt::format("bulk_transfer {:#04x} {} {}", ep, length, timeout));
    *transferred = bulk_transferred < 0 ? length : bulk_transferred;
    return bulk_result;
  }
};

// ---------------------------------------------------------------- send

std::string send_error(FakeUsb& usb, UsbTransport t = {"0x04b8", "0202"}, std::string_view bytes = "abc") {
  // The defaults are ids that parse and three bytes, hence length 3 in the expected bulk_transfer
  // lines.
  try {
    usb_send(usb, t, bytes);
  } catch (const core::Error& e) {
    return e.chain_text();
  }
  return "sent";
}

UsbConfig printer_config_alt1() {
  UsbConfig c;
  // Interface 0: setting 0 holds only a bulk IN endpoint, setting 1 the bulk OUT one.
  c.interfaces = {{{0, {{0x81, 2}}}, {0, {{0x01, 2}}}}, {{1, {{0x02, 2}}}}};
  return c;
}

// The calls every send makes before it chooses an endpoint: context, device by ids, the handle's
// device with a reference taken, then the active configuration.
const std::vector<std::string> kOpened = {"init", "open_device_with_vid_pid 04b8:0202", "get_device", "ref_device",
                                          "get_active_config_descriptor"};

std::vector<std::string> opened_then(std::vector<std::string> rest) {
  auto all = kOpened;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST(UsbSend, EndpointInAlternateSettingOneIsUsedWithoutSelectingIt) {
  FakeUsb usb;
  usb.config = printer_config_alt1();
  EXPECT_EQ(send_error(usb, {"0x04b8", "0202"}, "hello"), "sent");
  // Only interface 0 is claimed, and no call selects alternate setting 1.
  EXPECT_EQ(usb.calls, opened_then({"claim_interface 0", "bulk_transfer 0x01 5 10000", "release_interface 0",
                                    "free_config_descriptor", "close", "unref_device", "exit"}));
}

TEST(UsbSend, FailuresReleaseWhatWasTakenInOrder) {
  // Teardown runs in reverse order of acquisition: configuration, handle, device reference,
  // context.
  const std::vector<std::string> closed = {"free_config_descriptor", "close", "unref_device", "exit"};
  struct Case {
    const char* what;
    std::function<void(FakeUsb&)> setup;
    std::string error;
    std::vector<std::string> calls;
  };
  auto with_closed = [&](std::vector<std::string> v) {
    v.insert(v.end(), closed.begin(), closed.end());
    return opened_then(v);
  };
  // Each case shows which steps get undone. A failed claim is not released, and a failed
  // configuration read frees no descriptor. A device that is not found has no handle to close or
  // reference to drop, and a failed context is never exited. Endpoint 0x02 with type 3 is
  // interrupt, so no bulk OUT is found and nothing is claimed. The comma in the time-out case
  // performs both assignments.
  const Case cases[] = {
      {"claim fails", [](FakeUsb& u) { u.claim_result = -6; }, "usb claim_interface failed: Resource busy",
       with_closed({"claim_interface 0"})},
      {"no bulk OUT endpoint", [](FakeUsb& u) { u.config.interfaces = {{{0, {{0x81, 2}, {0x02, 3}}}}}; },
       "no bulk OUT endpoint on USB printer", with_closed({})},
      {"bulk write fails", [](FakeUsb& u) { u.bulk_result = -9; }, "usb bulk write failed: Pipe error",
       with_closed({"claim_interface 0", "bulk_transfer 0x01 3 10000", "release_interface 0"})},
      {"time-out with nothing sent", [](FakeUsb& u) { u.bulk_result = -7, u.bulk_transferred = 0; },
       "usb bulk write failed: Operation timed out",
       with_closed({"claim_interface 0", "bulk_transfer 0x01 3 10000", "release_interface 0"})},
      {"config descriptor fails", [](FakeUsb& u) { u.config_result = -5; }, "usb config desc failed: Entity not found",
       opened_then({"close", "unref_device", "exit"})},
      {"device not found", [](FakeUsb& u) { u.vid_pid_found = false; },
       "USB printer 04b8:0202 not found \u2014 is it powered on and may this user open it (a udev rule)?",
       {"init", "open_device_with_vid_pid 04b8:0202", "exit"}},
      {"no context", [](FakeUsb& u) { u.init_result = -99; }, "libusb context failed: Other error", {"init"}},
  };
  for (const auto& c : cases) {
    FakeUsb usb;
    usb.config = printer_config_alt1();
    c.setup(usb);
    EXPECT_EQ(send_error(usb), c.error) << c.what;
    EXPECT_EQ(usb.calls, c.calls) << c.what;
  }
}

TEST(UsbSend, CutShortAfterSomeBytesStillSucceeds) {
  // With one of the three bytes written, either code still counts as sent, and the interface is
  // still released.
  for (const int rc : {-7, -10}) {
    FakeUsb usb;
    usb.config = printer_config_alt1();
    usb.bulk_result = rc;
    usb.bulk_transferred = 1;
    EXPECT_EQ(send_error(usb), "sent") << rc;
    EXPECT_THAT(usb.calls, testing::Contains("release_interface 0"));
  }
}

TEST(UsbSend, BadIdsFailBeforeLibusbIsTouched) {
  FakeUsb usb;
  // Ids are parsed before init, so no call is recorded. The message names the field, the text as
  // given (empty for the product id) and the parser's reason.
  EXPECT_EQ(send_error(usb, {"0X04B8", "0202"}), "invalid vendor_id: 0X04B8: invalid digit found in string");
  EXPECT_EQ(send_error(usb, {"04b8", ""}), "invalid product_id: : cannot parse integer from empty string");
  EXPECT_EQ(send_error(usb, {"10000", "1"}), "invalid vendor_id: 10000: number too large to fit in target type");
  EXPECT_TRUE(usb.calls.empty());
  usb.config = printer_config_alt1();
  // The same fake sends once it has a configuration, so the doubled 0x prefix is accepted for
  // sending too.
  EXPECT_EQ(send_error(usb, {"0x0x04b8", "0202"}), "sent");
}

// ---------------------------------------------------------------- listing

TEST(UsbList, DevicesAndTheirNames) {
  FakeUsb usb;
  const auto languages = descriptor({0x0407, 0x0409});
  // UsbDeviceDescriptor holds vendor, product and the manufacturer and product string indexes (0
  // for none), as the string-table keys 0x0301 and 0x0302 show.
  FakeUsb::FakeDevice unreadable{std::nullopt};
  FakeUsb::FakeDevice closed{UsbDeviceDescriptor{0x4B8, 0x202, 1, 2}, false, {}};
  FakeUsb::FakeDevice printer{UsbDeviceDescriptor{0x04B8, 0x0E15, 0, 2},
                              true,
                              {{0x0300, languages}, {0x0302, descriptor({'T', 'M'})}}};
  FakeUsb::FakeDevice empty_name{UsbDeviceDescriptor{0x1D6B, 0x0002, 1, 2},
                                 true,
                                 {{0x0300, languages}, {0x0301, descriptor({})}, {0x0302, {3, 3, 'x'}}}};
  FakeUsb::FakeDevice no_languages{UsbDeviceDescriptor{0xABCD, 0x1234, 1, 2},
                                   true,
                                   {{0x0300, descriptor({})}, {0x0301, descriptor({'M'})}}};
  // unreadable is skipped without being opened. closed is listed with ids but no names, and its
  // failed open gets no close. printer reads only its product string. empty_name gives an empty
  // manufacturer and no product, because 0x0302 has an odd length. no_languages gets no names,
  // though 0x0301 exists, since its table lists no language.
  usb.devices = {unreadable, closed, printer, empty_name, no_languages};

  const auto got = list_usb_devices(usb);
  EXPECT_THAT(got, ElementsAre(UsbDeviceInfo{"04b8", "0202", std::nullopt, std::nullopt},
                               UsbDeviceInfo{"04b8", "0e15", std::nullopt, "TM"},
                               UsbDeviceInfo{"1d6b", "0002", "", std::nullopt},
                               UsbDeviceInfo{"abcd", "1234", std::nullopt, std::nullopt}));
  // The table lists 0x0407 first, so every string read used that language.
  EXPECT_EQ(usb.control_index_seen, 0x0407) << "strings are read in the first language";
  // Only devices with a descriptor are opened, listing takes no references of its own, and the
  // list is freed before the context ends.
  EXPECT_EQ(usb.calls, (std::vector<std::string>{"init", "get_device_list", "open", "open", "close", "open", "close",
                                                 "open", "close", "free_device_list", "exit"}));
  EXPECT_EQ(to_json(got[1]).dump(), R"({"vendor_id":"04b8","product_id":"0e15","manufacturer":null,"product":"TM"})");
}

TEST(UsbList, Failures) {
  FakeUsb usb;
  usb.init_result = -1;
  try {
    list_usb_devices(usb);
    ADD_FAILURE() << "listed";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "libusb context failed: Input/Output Error");
  }
  FakeUsb usb2;
  usb2.list_result = -11;
  try {
    list_usb_devices(usb2);
    ADD_FAILURE() << "listed";
  } catch (const core::Error& e) {
    // A failed list reports only the library's text, with no prefix, and the context is still
    // exited.
    EXPECT_EQ(e.chain_text(), "Insufficient memory");
  }
  EXPECT_EQ(usb2.calls.back(), "exit");
}

// Uses the real library: an empty result rather than a thrown error means both the context and the
// device list were obtained.
TEST(UsbList, ThisMachineListsNothing) {
  // The test machines have no USB bus.
  EXPECT_TRUE(list_usb_devices(system_usb()).empty());
}

// -4 carries a hint about disconnection; -13 and -99 both give the fallback text.
TEST(UsbErrors, Texts) {
  EXPECT_EQ(usb_error_text(-4), "No such device (it may have been disconnected)");
  EXPECT_EQ(usb_error_text(-12), "Operation not supported or unimplemented on this platform");
  EXPECT_EQ(usb_error_text(-13), "Other error");
  EXPECT_EQ(usb_error_text(-99), "Other error");
}

}  // namespace
}  // namespace mirvak::peripherals
