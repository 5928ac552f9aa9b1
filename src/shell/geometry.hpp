#pragma once

// Positions and sizes, physical (device pixels) and logical (scaled), and the monitors.

#include <cstdint>
#include <optional>
#include <string>

namespace mirvak::shell {

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A monitor in desktop coordinates, physical pixels.
struct Monitor {
  std::optional<std::string> name;  // none when the platform gives the monitor no name
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

}  // namespace mirvak::shell
