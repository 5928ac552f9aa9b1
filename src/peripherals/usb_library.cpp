/*
 * Binds the UsbLibrary interface to the machine's libusb. SystemUsb forwards each call, casts the
 * opaque pointers back to libusb's types, and returns libusb's results unchanged. Two calls also
 * translate data. The device list is copied into a vector, while the raw list is handed back for
 * freeing. The active configuration is copied into UsbConfig interface by interface and alternate
 * setting by setting. usb_error_text turns a code into a message, and system_usb gives the one
 * process-wide instance.
 */
#include "peripherals/usb_library.hpp"

#include <libusb.h>

namespace mirvak::peripherals {

std::string usb_error_text(int code) {
  // Codes -1 to -12 each have a fixed text; zero, positive and any other code give "Other error".
  switch (code) {
    case -1: return "Input/Output Error";
    case -2: return "Invalid parameter";
    case -3: return "Access denied (insufficient permissions)";
    case -4: return "No such device (it may have been disconnected)";
    case -5: return "Entity not found";
    case -6: return "Resource busy";
    case -7: return "Operation timed out";
    case -8: return "Overflow";
    case -9: return "Pipe error";
    case -10: return "System call interrupted (perhaps due to signal)";
    case -11: return "Insufficient memory";
    case -12: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
  }
}

namespace {

class SystemUsb final : public UsbLibrary {
 public:
  int init(Context* out) override {
    libusb_context* ctx = nullptr;
    const int rc = libusb_init(&ctx);
    *out = ctx;
    return rc;
  }
  void exit(Context ctx) override { libusb_exit(static_cast<libusb_context*>(ctx)); }

  int get_device_list(Context ctx, std::vector<Device>& devices, void** list) override {
    libusb_device** raw = nullptr;
    const ssize_t n = libusb_get_device_list(static_cast<libusb_context*>(ctx), &raw);
    *list = raw;
    if (n < 0) return static_cast<int>(n);
    devices.assign(raw, raw + n);
    return static_cast<int>(n);
  }
  void free_device_list(void* list) override {
    // The 1 asks libusb to unreference the listed devices as it frees the list.
    if (list) libusb_free_device_list(static_cast<libusb_device**>(list), 1);
  }
  void ref_device(Device dev) override { libusb_ref_device(static_cast<libusb_device*>(dev)); }
  void unref_device(Device dev) override { libusb_unref_device(static_cast<libusb_device*>(dev)); }

  int get_device_descriptor(Device dev, UsbDeviceDescriptor& out) override {
    libusb_device_descriptor d{};
    const int rc = libusb_get_device_descriptor(static_cast<libusb_device*>(dev), &d);
    // Only these four fields are copied, and only on success; otherwise `out` keeps its old
    // values.
    if (rc == 0) out = {d.idVendor, d.idProduct, d.iManufacturer, d.iProduct};
    return rc;
  }
  int open(Device dev, Handle* out) override {
    libusb_device_handle* h = nullptr;
    const int rc = libusb_open(static_cast<libusb_device*>(dev), &h);
    *out = h;
    return rc;
  }
  Handle open_device_with_vid_pid(Context ctx, std::uint16_t vendor, std::uint16_t product) override {
    return libusb_open_device_with_vid_pid(static_cast<libusb_context*>(ctx), vendor, product);
  }
  Device get_device(Handle handle) override { return libusb_get_device(static_cast<libusb_device_handle*>(handle)); }
  void close(Handle handle) override { libusb_close(static_cast<libusb_device_handle*>(handle)); }

  int get_active_config_descriptor(Device dev, UsbConfig& out, ConfigRef* ref) override {
    libusb_config_descriptor* c = nullptr;
    const int rc = libusb_get_active_config_descriptor(static_cast<libusb_device*>(dev), &c);
    *ref = c;
    if (rc != 0) return rc;
    out.interfaces.clear();
    // Alternate settings keep libusb's order within each interface. Each keeps only its interface
    // number and its endpoints' addresses and attributes.
    for (int i = 0; i < c->bNumInterfaces; ++i) {
      const libusb_interface& itf = c->interface[i];
      std::vector<UsbAltSetting> settings;
      for (int s = 0; s < itf.num_altsetting; ++s) {
        const libusb_interface_descriptor& d = itf.altsetting[s];
        UsbAltSetting alt{d.bInterfaceNumber, {}};
        for (int e = 0; e < d.bNumEndpoints; ++e)
          alt.endpoints.push_back({d.endpoint[e].bEndpointAddress, d.endpoint[e].bmAttributes});
        settings.push_back(std::move(alt));
      }
      out.interfaces.push_back(std::move(settings));
    }
    return 0;
  }
  void free_config_descriptor(ConfigRef ref) override {
    libusb_free_config_descriptor(static_cast<libusb_config_descriptor*>(ref));
  }
  int claim_interface(Handle handle, int number) override {
    return libusb_claim_interface(static_cast<libusb_device_handle*>(handle), number);
  }
  int release_interface(Handle handle, int number) override {
    return libusb_release_interface(static_cast<libusb_device_handle*>(handle), number);
  }
  int control_transfer(Handle handle, std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, unsigned char* data, std::uint16_t length,
                       unsigned int timeout_ms) override {
    return libusb_control_transfer(static_cast<libusb_device_handle*>(handle), request_type, request, value, index,
                                   data, length, timeout_ms);
  }
  int bulk_transfer(Handle handle, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                    unsigned int timeout_ms) override {
    return libusb_bulk_transfer(static_cast<libusb_device_handle*>(handle), endpoint, data, length, transferred,
                                timeout_ms);
  }
};

}  // namespace

UsbLibrary& system_usb() {
  // Never destroyed: a USB job still running on the device worker at exit may call it.
  static SystemUsb* const usb = new SystemUsb;
  return *usb;
}

}  // namespace mirvak::peripherals
