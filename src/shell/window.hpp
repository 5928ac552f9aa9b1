#pragma once

// A web-view window, and the options of one made at run time.

#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/geometry.hpp"
#include "shell/menu.hpp"
#include "shell/window_event.hpp"

namespace mirvak::shell {

enum class Theme { Light, Dark };

// Options of a window created at run time. Position and size are logical.
struct WindowOptions : WindowConfig {
  std::optional<LogicalPosition> position;
  // Whether remembered window state may set full screen and decorations too. Off for a window
  // whose creator decides them each time; its remembered size and position still apply.
  bool restore_modes = true;
};

// A web-view window; its single web view carries the same label. Main thread only.
// Operations that fail throw core::Error whose text is the window system's message; every
// operation on a destroyed window fails.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // Runs a script in the web view; the result is not awaited.
  virtual void eval(const std::string& script) = 0;
  // Loads the address in place of the page shown now, which does not stay in the history; the
  // load is not awaited.
  virtual void navigate(const std::string& url) = 0;
  // The address the web view shows now.
  virtual std::string url() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void set_focus() = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_position(PhysicalPosition position) = 0;
  virtual void set_size(PhysicalSize inner_size) = 0;
  virtual void set_decorations(bool decorations) = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_resizable() const = 0;
  virtual std::string title() const = 0;

  virtual PhysicalSize inner_size() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  virtual PhysicalPosition inner_position() const = 0;
  virtual PhysicalPosition outer_position() const = 0;
  virtual double scale_factor() const = 0;

  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // In the order the platform enumerates them.
  virtual std::vector<Monitor> available_monitors() const = 0;

  // The window's own menu bar (other windows keep theirs).
  virtual void set_menu(const Menu& menu) = 0;
  // Whether the window shows a menu bar.
  virtual bool has_menu() const = 0;
  // Opens the menu as a popup at the pointer, or with its corner at `at` (physical pixels from
  // the top-left corner of the web view). A popup open before closes. Throws Error "window
  // {label} is not shown" for a hidden window.
  virtual void popup_menu(const Menu& menu, std::optional<PhysicalPosition> at) = 0;

  // The web view inside the window: where its top-left corner lies in the window's inner area,
  // and its size, physical pixels.
  virtual PhysicalPosition webview_position() const = 0;
  virtual PhysicalSize webview_size() const = 0;
  // Opens the web view's inspector, or closes it when open. Only a build with developer tools
  // enables the inspector; elsewhere the call does nothing visible.
  virtual void toggle_devtools() = 0;
  // The pointer in desktop coordinates, physical pixels.
  virtual PhysicalPosition cursor_position() const = 0;
  // Hands the window to the window manager to be moved with the pointer, from the press of the
  // button held down now. False, and nothing happens, when no button is held down.
  virtual bool start_dragging() = 0;
  // What the desktop's theme preference makes the window: light or dark; none when unknown.
  virtual std::optional<Theme> theme() const = 0;

  virtual ListenerId on_event(WindowEventListener listener) = 0;
  virtual void remove_listener(ListenerId id) = 0;

  // Asks to close: CloseRequested goes to the handlers, which may refuse it.
  virtual void close() = 0;
  // Ends the window without asking.
  virtual void destroy() = 0;
};

}  // namespace mirvak::shell
