#pragma once

// For tests: what a tray icon of the GTK backend is made of, and the user's actions on it.

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace mirvak::shell::gtk::testing {

// "indicator" (StatusNotifierItem) or "status-icon" (XEmbed).
std::string tray_kind(Tray& tray);
// The menu's entries as "id:label", "-" for a separator; empty when the icon has no menu.
std::vector<std::string> tray_menu(Tray& tray);
// Activates the menu item of that id, as a click on it would; false when there is none.
bool activate_tray_item(Tray& tray, const std::string& id);
// A press or release of a mouse button on the icon (XEmbed icons only); answers whether the
// icon's menu opened.
bool tray_button(Tray& tray, MouseButton button, MouseButtonState state);

}  // namespace mirvak::shell::gtk::testing
