#pragma once

// The process-wide panic hook: a terminate handler that logs the uncaught exception (or the
// bare std::terminate), records it in the crash log as a native panic, then hands over to the
// handler that was installed before it.

#include <exception>
#include <string>

#include "crash/crash_log.hpp"

namespace mirvak::crash {

// What the panic hook knows of one panic (an uncaught exception or a bare std::terminate).
struct PanicInfo {
  std::string message;      // the exception's text, or "panic with non-string payload"
  std::string description;  // "panicked at {location}:\n{message}"
  std::string location;     // "file:line:column" where our error type was raised, "" when unknown
  bool text_payload = false;
};

// Builds the panic information of the exception in flight (none: a bare terminate).
PanicInfo describe_panic(std::exception_ptr in_flight);

// The crash entry of a panic, with a stack trace of the calling thread.
CrashEntry panic_crash_entry(const PanicInfo& info, const CrashIdentity& identity);

// Installs `crash_panic_hook` as the process-wide terminate handler, in front of the
// handler that was installed before it, to which it chains. The identity travels into every
// native crash entry.
void install_crash_panic_hook(CrashIdentity identity);

}  // namespace mirvak::crash
