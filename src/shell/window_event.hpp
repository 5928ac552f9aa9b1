#pragma once

// What happens to a window, as its listeners and the application-wide handlers see it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "shell/geometry.hpp"

namespace mirvak::shell {

class AppHandle;
class Window;

enum class WindowEventKind {
  Resized,             // size: new inner size
  Moved,               // position: new outer position
  Focused,             // focused: gained (true) or lost (false)
  CloseRequested,      // a handler may call prevent_close()
  Destroyed,           // the window is gone; the label is free again
  ScaleFactorChanged,  // scale_factor, size
  ThemeChanged,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind);

  WindowEventKind kind;
  PhysicalSize size;
  PhysicalPosition position;
  bool focused = false;
  double scale_factor = 1.0;

  // CloseRequested only: refuse the close. Copies of the event share the decision.
  void prevent_close() const;
  bool close_prevented() const;

 private:
  std::shared_ptr<std::atomic<bool>> prevented_;
};

using WindowEventListener = std::function<void(const WindowEvent&)>;
// Application-wide: every event of every window, after the window's own listeners.
using WindowEventHandler = std::function<void(AppHandle&, Window&, const WindowEvent&)>;
using ListenerId = std::uint64_t;

}  // namespace mirvak::shell
