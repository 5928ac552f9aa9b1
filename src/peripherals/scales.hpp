#pragma once

// Serial scales: scale_start opens the port and starts a reader thread "mirvak-scale-{id}" that
// emits "scale:reading" for every line and "scale:error" when a read fails; scale_stop and
// scale_active act on the registry. Events go through the event sink.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peripherals/scale_config.hpp"
#include "peripherals/scale_registry.hpp"

namespace mirvak::core {
class EventSink;
}

namespace mirvak::peripherals {

inline constexpr std::string_view kScaleReadingEvent = "scale:reading";
inline constexpr std::string_view kScaleErrorEvent = "scale:error";
// A read waits this long for a byte before the stop flag is looked at again.
inline constexpr std::chrono::milliseconds kScaleReadTimeout{500};
// How long a restart waits for the previous reader of the id to close its port.
inline constexpr std::chrono::milliseconds kScaleRestartWait{600};

// Stops any reader of the id, waits for it to release its port, opens the port (8N1, no flow
// control, exclusive), compiles the pattern and starts the reader. Throws core::Error:
// "failed to open serial port {}", "invalid weight_regex: {}", "failed to spawn scale reader
// thread", each with its cause.
void scale_start(ScaleRegistry& registry, std::shared_ptr<core::EventSink> sink, const ScaleStartArgs& args);

// Raises the stop flag of the id's reader and removes its entry; nothing when none runs.
void scale_stop(ScaleRegistry& registry, const std::string& id);

struct ActiveScale {
  std::string id;
  std::string port_name;
};
std::vector<ActiveScale> scale_active(ScaleRegistry& registry);
// id, port_name.
nlohmann::ordered_json to_json(const ActiveScale& scale);

}  // namespace mirvak::peripherals
