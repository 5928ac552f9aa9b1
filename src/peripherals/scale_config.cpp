/*
 * Decodes the scale_start arguments from JSON through Record specs, each built once on first call.
 */
#include "peripherals/scale_config.hpp"

namespace mirvak::core {

using peripherals::ScaleConfig;
using peripherals::ScaleStartArgs;

// Only port_name has no fallback; baud rate, pattern and unit fall back to the same values as the
// ScaleConfig member initializers, so a decoded config and a default one agree.
ScaleConfig Decoder<ScaleConfig>::decode(const RawValue& value) {
  static const Record<ScaleConfig> spec = Record<ScaleConfig>("ScaleConfig")
                                              .field("port_name", &ScaleConfig::port_name)
                                              .field("baud_rate", &ScaleConfig::baud_rate, 9600u)
                                              .field("weight_regex", &ScaleConfig::weight_regex,
                                                     std::string(peripherals::kDefaultWeightRegex))
                                              .field("unit", &ScaleConfig::unit, std::string("kg"));
  return spec.decode(value);
}

// config decodes through the ScaleConfig decoder above.
ScaleStartArgs Decoder<ScaleStartArgs>::decode(const RawValue& value) {
  static const Record<ScaleStartArgs> spec = Record<ScaleStartArgs>("ScaleStartArgs")
                                                 .field("id", &ScaleStartArgs::id)
                                                 .field("config", &ScaleStartArgs::config);
  return spec.decode(value);
}

}  // namespace mirvak::core
