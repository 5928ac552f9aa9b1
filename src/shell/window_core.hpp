#pragma once

// What every backend's window is, apart from the platform: its label, its listeners, the checks
// every operation makes (the main thread, a destroyed window, a hidden one) with their texts,
// and the fan-out of its events to its listeners and the application's handlers. A backend
// derives from WindowCore and supplies the platform's operations.
//
// Uses: the GTK backend's window and the headless one of the tests.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/window.hpp"

namespace mirvak::shell::detail {

class AppCore;

class WindowCore : public Window, public std::enable_shared_from_this<WindowCore> {
 public:
  WindowCore(const WindowCore&) = delete;
  WindowCore& operator=(const WindowCore&) = delete;

  const std::string& label() const final { return label_; }
  ListenerId on_event(WindowEventListener listener) final;
  void remove_listener(ListenerId id) final;

  std::size_t listener_count() const { return listeners_.size(); }
  // The Destroyed event has gone out: every operation fails from then on.
  bool destroyed() const { return destroyed_; }
  // Main thread. To each of the window's listeners once, in the order they were added, then to
  // the application's handlers. A listener that throws is logged and the others still run; a
  // listener may add or remove listeners meanwhile, or drop the last other hold on the window.
  void dispatch(const WindowEvent& event);

 protected:
  WindowCore(AppCore& app, std::string label);

  AppCore& app() const { return app_; }
  // Before every operation (named as its method): throws Error "window operation {operation}
  // called off the main thread", or "window {label} was destroyed". A backend may refuse more.
  virtual void check(std::string_view operation) const;
  // Throws Error "window {label} is not shown" unless it is.
  void check_shown(bool shown) const;
  void mark_destroyed() { destroyed_ = true; }

 private:
  AppCore& app_;
  std::string label_;
  bool destroyed_ = false;
  std::map<ListenerId, WindowEventListener> listeners_;
  ListenerId next_listener_ = 1;
};

}  // namespace mirvak::shell::detail
