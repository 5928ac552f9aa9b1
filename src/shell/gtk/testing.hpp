#pragma once

// What tests look at and do in the GTK backend: what the window system holds for a window and a
// tray icon, the user's keys, clicks and menu choices, and a way to drive the loop without
// App::run (which ends the process). Built into mirvak_shell_gtk_testing, which only tests and
// benchmarks link.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace mirvak::shell::gtk {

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
  // WebKit's developer-extras setting, and whether the inspector is shown now.
  bool developer_extras = false;
  bool inspector_shown = false;
};
WindowFacts inspect(Window& window);

// Runs loop iterations on this (the main) thread until pred() holds or the time is up.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Waits until the web view has finished loading its page.
bool wait_loaded(Window& window, std::chrono::milliseconds timeout);

// Runs `body` as the body of an async function in the top page's main world (it may await) and
// answers what it returns as text (String(value)). Throws Error with the script's exception, or
// when no answer comes in time.
std::string run_in_page(Window& window, const std::string& body, std::chrono::milliseconds timeout);

// Delivers a key press ("Ctrl+plus", "Ctrl+0", "F11") to the window as if typed: a modal
// window's grab takes it away from the others, as it does typed keys.
void press_key(Window& window, const std::string& accelerator);

// Activates the menu item with this id in the window's menu bar, as a click would.
bool activate_menu_item(Window& window, const std::string& id);
// Activates the menu bar's About item, as a click would; false when there is none.
bool activate_about_item(Window& window);
// Where a click would choose the entry of that label in the window's open popup, else in its
// menu bar or the bar's open submenus: the entry's centre in screen coordinates; none while it
// is not on screen.
std::optional<PhysicalPosition> menu_entry_on_screen(Window& window, const std::string& label);
// The window's menu bar and its open popup as text: "label" for an item, "label[...]" for a
// submenu, "-" for a separator, "about:label"; a check item's label ends in " [x]" or " [ ]",
// one with an icon in " (icon)", a disabled entry's in " (off)". Empty when there is none.
std::string menu_bar_text(Window& window);
std::string popup_text(Window& window);
// The window system's id of the window, for tools that drive it from outside.
unsigned long native_window_id(Window& window);

}  // namespace testing

namespace testing {

// "indicator" (StatusNotifierItem) or "status-icon" (XEmbed).
std::string tray_kind(Tray& tray);
// The menu's entries as "id:label", "-" for a separator; empty when the icon has no menu.
std::vector<std::string> tray_menu(Tray& tray);
// Activates the menu item of that id, as a click on it would; false when there is none.
bool activate_tray_item(Tray& tray, const std::string& id);
// What the window system shows of the icon: its tooltip, its title, whether it is shown.
struct TrayFacts {
  std::string tooltip;
  std::string title;
  bool visible = false;
};
TrayFacts inspect_tray(Tray& tray);
// A press or release of a mouse button on the icon (XEmbed icons only); answers whether the
// icon's menu opened.
bool tray_button(Tray& tray, MouseButton button, MouseButtonState state);

}  // namespace testing

namespace bridge::testing {
// Replies to pages still held (answered or not) by a call that is alive somewhere.
std::size_t live_replies();
}  // namespace bridge::testing

}  // namespace mirvak::shell::gtk
