#pragma once

#include <exception>
#include <functional>
#include <string>

namespace mirvak::reports {

// What the panic hook knows of one panic (an uncaught exception or a bare std::terminate).
struct PanicInfo {
  std::string message;      // the exception's text, or "panic with non-string payload"
  std::string description;  // "panicked at {location}:\n{message}"
  std::string location;     // where it was thrown, "" when unknown
  bool text_payload = false;
};

// Builds the panic information of the exception in flight (none: a bare terminate).
PanicInfo describe_panic(std::exception_ptr in_flight);

// Installs `crash_panic_hook` as the process-wide terminate handler, in front of the
// handler that was installed before it, to which it chains. `version` and
// `device_id` travel into every native crash entry.
void install_crash_panic_hook(std::string version, std::string device_id);

}  // namespace mirvak::reports
