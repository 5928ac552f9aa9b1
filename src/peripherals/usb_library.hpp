#pragma once

// The few libusb calls the printers use, behind an interface of our own so that the endpoint
// choice, the descriptor parsing and the order of releases are tested without devices.
// Results are libusb's: 0 or a count on success, a negative error code on failure.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::peripherals {

// libusb's error codes that the send tells apart.
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorInterrupted = -10;

// libusb's text for an error code.
std::string usb_error_text(int code);

struct UsbDeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t manufacturer_index = 0;
  std::uint8_t product_index = 0;
};

struct UsbEndpoint {
  std::uint8_t address = 0;
  std::uint8_t attributes = 0;
};

struct UsbAltSetting {
  std::uint8_t interface_number = 0;
  std::vector<UsbEndpoint> endpoints;
};

// A configuration: its interfaces, each with its alternate settings in order.
struct UsbConfig {
  std::vector<std::vector<UsbAltSetting>> interfaces;
};

class UsbLibrary {
 public:
  // Opaque library objects.
  using Context = void*;
  using Device = void*;
  using Handle = void*;
  using ConfigRef = void*;

  virtual ~UsbLibrary() = default;

  virtual int init(Context* out) = 0;
  virtual void exit(Context ctx) = 0;
  // Fills `devices`; `list` is what free_device_list takes back.
  virtual int get_device_list(Context ctx, std::vector<Device>& devices, void** list) = 0;
  // Frees the list and unreferences its devices.
  virtual void free_device_list(void* list) = 0;
  virtual void ref_device(Device dev) = 0;
  virtual void unref_device(Device dev) = 0;
  virtual int get_device_descriptor(Device dev, UsbDeviceDescriptor& out) = 0;
  virtual int open(Device dev, Handle* out) = 0;
  // Null when no attached device matches or it cannot be opened.
  virtual Handle open_device_with_vid_pid(Context ctx, std::uint16_t vendor, std::uint16_t product) = 0;
  virtual Device get_device(Handle handle) = 0;
  virtual void close(Handle handle) = 0;
  virtual int get_active_config_descriptor(Device dev, UsbConfig& out, ConfigRef* ref) = 0;
  virtual void free_config_descriptor(ConfigRef ref) = 0;
  virtual int claim_interface(Handle handle, int number) = 0;
  virtual int release_interface(Handle handle, int number) = 0;
  virtual int control_transfer(Handle handle, std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, unsigned char* data, std::uint16_t length,
                               unsigned int timeout_ms) = 0;
  virtual int bulk_transfer(Handle handle, unsigned char endpoint, unsigned char* data, int length,
                            int* transferred, unsigned int timeout_ms) = 0;
};

// The machine's libusb.
UsbLibrary& system_usb();

}  // namespace mirvak::peripherals
