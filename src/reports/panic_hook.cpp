/*
 * Installs a process-wide terminate handler that writes a description of the exception in flight
 * to the crash log, flushes the logger, then hands over to the handler installed before it and
 * finally aborts. describe_panic turns an exception_ptr into a PanicInfo, and the handler reaches
 * the earlier handler through g_state.
 */
#include "reports/panic_hook.hpp"

#include <atomic>

#include "core/error.hpp"
#include "core/log.hpp"

namespace mirvak::reports {

namespace {

struct HookState {
  std::string version;
  std::string device_id;
  std::terminate_handler previous = nullptr;
};

HookState* g_state = nullptr;
std::atomic<bool> g_in_hook{false};

// The flag is set on the first entry and never cleared, so every later entry, from any thread,
// skips the logging.
[[noreturn]] void crash_panic_hook() {
  // A panic inside the hook goes straight to the previous handler.
  if (!g_in_hook.exchange(true)) {
    // Anything thrown while describing or logging is swallowed, so the chaining and the abort
    // below still run.
    try {
      const auto info = describe_panic(std::current_exception());
      core::log::error(core::log::targets::crashlog, "panic: {}", info.description);
      if (auto* logger = core::log::logger()) logger->flush();
    } catch (...) {
    }
  }
  if (g_state != nullptr && g_state->previous != nullptr) g_state->previous();
  // Reached when there is no earlier handler or it returns.
  std::abort();
}

}  // namespace

PanicInfo describe_panic(std::exception_ptr in_flight) {
  PanicInfo info;
  if (in_flight) {
    try {
      std::rethrow_exception(in_flight);
    } catch (const std::exception& e) {
      info.message = core::error_text(e);
      info.text_payload = true;
    } catch (const std::string& s) {
      info.message = s;
      info.text_payload = true;
    } catch (const char* s) {
      info.message = s != nullptr ? s : "";
      // A null char* leaves text_payload false, so the generic message replaces the empty one.
      info.text_payload = s != nullptr;
    } catch (...) {
    }
  }
  if (!info.text_payload) info.message = "panic with non-string payload";
  // location is not filled in here, so a thrown std::string "x" yields "panicked at
  // <unknown>:\nx".
  info.description = "panicked at " + (info.location.empty() ? std::string("<unknown>") : info.location);
  if (info.text_payload) info.description += ":\n" + info.message;
  return info;
}

void install_crash_panic_hook(std::string version, std::string device_id) {
  // The state is never deleted and lives for the rest of the process.
  auto* state = new HookState{std::move(version), std::move(device_id), nullptr};
  state->previous = std::set_terminate(&crash_panic_hook);
  g_state = state;
}

}  // namespace mirvak::reports
