#include "crash/panic_hook.hpp"

#include <execinfo.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "core/error.hpp"
#include "core/log.hpp"
#include "crash/crash_forward.hpp"

namespace mirvak::crash {

namespace {

struct HookState {
  CrashIdentity identity;
  std::terminate_handler previous = nullptr;
};

HookState* g_state = nullptr;
std::atomic<bool> g_in_hook{false};

// The calling thread's frames, one per line; empty when none could be taken.
std::string stack_trace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  if (n <= 0) return {};
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

[[noreturn]] void crash_panic_hook() {
  // A panic inside the hook (or a second thread's) goes straight to the previous handler.
  if (!g_in_hook.exchange(true)) {
    try {
      const auto info = describe_panic(std::current_exception());
      core::log::error(core::log::targets::crashlog, "panic: {}", info.description);
      if (g_state != nullptr) {
        CrashForwards forwards;
        try {
          append_crash(panic_crash_entry(info, g_state->identity), &forwards);
        } catch (const std::exception& e) {
          core::log::error(core::log::targets::crashlog, "append_crash failed: {}", core::error_text(e));
        }
        // The earlier handler ends the process: give this entry's reports their one chance.
        forwards.wait_for(kForwardTimeout);
      }
      if (auto* logger = core::log::logger()) logger->flush();
    } catch (...) {
      // Recording the panic failed in turn: the earlier handler still has to run.
    }
  }
  if (g_state != nullptr && g_state->previous != nullptr) g_state->previous();
  std::abort();
}

}  // namespace

PanicInfo describe_panic(std::exception_ptr in_flight) {
  PanicInfo info;
  if (in_flight) {
    try {
      std::rethrow_exception(in_flight);
    } catch (const core::Error& e) {
      info.message = e.chain_text();
      info.text_payload = true;
      const auto& w = e.where();
      if (w.line() != 0) info.location = fmt::format("{}:{}:{}", w.file_name(), w.line(), w.column());
    } catch (const std::exception& e) {
      info.message = e.what();
      info.text_payload = true;
    } catch (const std::string& s) {
      info.message = s;
      info.text_payload = true;
    } catch (const char* s) {
      info.message = s != nullptr ? s : "";
      info.text_payload = s != nullptr;
    } catch (...) {
      // Any other payload is described as a non-string one below.
    }
  }
  if (!info.text_payload) info.message = "panic with non-string payload";
  info.description = "panicked at " + (info.location.empty() ? std::string("<unknown>") : info.location);
  if (info.text_payload) info.description += ":\n" + info.message;
  return info;
}

CrashEntry panic_crash_entry(const PanicInfo& info, const CrashIdentity& identity) {
  CrashEntry e = identified_crash_entry(identity, std::string(kNativePanicKind), info.message, core::now());
  if (auto trace = stack_trace(); !trace.empty()) e.stack = std::move(trace);
  if (!info.location.empty()) e.source = info.location;
  return e;
}

void install_crash_panic_hook(CrashIdentity identity) {
  auto* state = new HookState{std::move(identity), nullptr};
  state->previous = std::set_terminate(&crash_panic_hook);
  g_state = state;
}

}  // namespace mirvak::crash
