#pragma once

// The GTK main loop as the backend's C callbacks and worker threads meet it: one way to post
// work to the main thread, and the guard that keeps exceptions out of GLib.
//
// Uses: the application's run_on_main_thread, the window's signal handlers, the tray icons.

#include <functional>
#include <exception>

#include "core/error.hpp"
#include "core/log.hpp"

namespace mirvak::shell::gtk {

// Runs f; an exception stops here and is logged as "{what} failed: {text}". GLib wants C
// callbacks, which nothing may unwind through.
template <typename F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    core::log::error(core::log::targets::shell, "{} failed: {}", what, core::error_text(e));
  } catch (...) {
    core::log::error(core::log::targets::shell, "{} failed", what);
  }
}

// Any thread. Queues fn to run once on the main loop's thread, guarded; it never runs inline.
void post_to_main(std::function<void()> fn);

}  // namespace mirvak::shell::gtk
