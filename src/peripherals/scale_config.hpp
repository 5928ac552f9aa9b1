#pragma once

// The arguments of scale_start: which port, how fast, and how to find the weight in a line.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_decode.hpp"

namespace mirvak::peripherals {

inline constexpr std::string_view kDefaultWeightRegex = R"([-+\s]?(\d+\.?\d*))";

struct ScaleConfig {
  std::string port_name;
  std::uint32_t baud_rate = 9600;
  std::string weight_regex = std::string(kDefaultWeightRegex);
  std::string unit = "kg";
};

struct ScaleStartArgs {
  std::string id;
  ScaleConfig config;
};

}  // namespace mirvak::peripherals

namespace mirvak::core {
template <>
struct Decoder<peripherals::ScaleConfig> {
  static peripherals::ScaleConfig decode(const RawValue& value);
};
template <>
struct Decoder<peripherals::ScaleStartArgs> {
  static peripherals::ScaleStartArgs decode(const RawValue& value);
};
}  // namespace mirvak::core
