/*
 * Holds a window's listeners in a map keyed by ids that only grow, so iterating the map follows
 * the order they were added. check guards every operation by thread and destroyed state, and
 * dispatch fans events out to listeners and then to the application.
 */
#include "shell/window_core.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "shell/app_core.hpp"

namespace mirvak::shell::detail {

namespace log = core::log;
using core::Error;

WindowCore::WindowCore(AppCore& app, std::string label) : app_(app), label_(std::move(label)) {}

ListenerId WindowCore::on_event(WindowEventListener listener) {
  check("on_event");
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// Needs no check; an unknown id is ignored.
void WindowCore::remove_listener(ListenerId id) { listeners_.erase(id); }

void WindowCore::dispatch(const WindowEvent& event) {
  // The shared hold keeps the window alive if a listener drops the last other one. The copied map
  // lets listeners change it: removed ones still receive this event, and added ones do not.
  auto keep = weak_from_this().lock();
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners) {
    try {
      fn(event);
    } catch (const std::exception& e) {
      log::error(log::targets::shell, "window event listener failed: {}", core::error_text(e));
    }
  }
  app_.window_event(*this, event);
}

void WindowCore::check(std::string_view operation) const {
  if (!app_.on_main_thread())
    throw Error("window operation " + std::string(operation) + " called off the main thread");
  if (destroyed_) throw Error("window " + label_ + " was destroyed");
}

void WindowCore::check_shown(bool shown) const {
  if (!shown) throw Error("window " + label_ + " is not shown");
}

}  // namespace mirvak::shell::detail
