#pragma once

// The real window system: GTK 3 and WebKitGTK. This header carries no GTK.
//
//   mirvak::shell::Builder builder(mirvak::shell::gtk::backend());

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace mirvak::shell::gtk {

std::shared_ptr<Backend> backend();

// For tests: what the window system holds for a window, and a way to drive the loop without
// App::run (which ends the process).
namespace testing {

struct WindowFacts {
  std::string title;
  int min_width = -1, min_height = -1;  // -1: no minimum
  int default_width = 0, default_height = 0;
  std::optional<Rgba> view_background;
  bool maximized = false;
  bool decorated = true;
  bool resizable = true;
  bool has_menu_bar = false;
  // What the theme and the window's colour paint: behind the menu bar and behind the web view
  // (the first painting widget from there up), and the colour of the menu bar's labels.
  std::optional<Rgba> behind_menu_bar, behind_view, menu_bar_text;
  bool has_icon = false;
  double zoom = 1.0;
};
WindowFacts inspect(Window& window);

// Runs loop iterations on this (the main) thread until pred() holds or the time is up.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Waits until the web view has finished loading its page.
bool wait_loaded(Window& window, std::chrono::milliseconds timeout);

// Delivers a key press ("Ctrl+plus", "Ctrl+0", "F11") to the window as if typed.
void press_key(Window& window, const std::string& accelerator);

// Activates the menu item with this id in the window's menu bar, as a click would.
bool activate_menu_item(Window& window, const std::string& id);
// Activates the menu bar's About item, as a click would; false when there is none.
bool activate_about_item(Window& window);

}  // namespace testing

}  // namespace mirvak::shell::gtk
