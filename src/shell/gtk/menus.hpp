#pragma once

// A window's menu bar or a popup menu built from a Menu: items with their accelerators, check
// items, items with an icon, separators, submenus and the predefined About item, whose box shows
// the application's name, version and icon above the window it came from.
// Main thread only.
//
// Uses: the window's set_menu; the tests find items by the keys below.

#include <string>

#include <gtk/gtk.h>

#include "shell/app_core.hpp"

namespace mirvak::shell::gtk {

// The object data key that carries a menu item's id (window and tray menus alike).
inline constexpr const char* kMenuItemIdKey = "mirvak-id";
// Marks the menu bar's predefined About item, which carries no id.
inline constexpr const char* kAboutItemKey = "mirvak-about";

// "Ctrl+Shift+Q", "F11", "CmdOrCtrl+R" into a GTK key and modifiers; false when the text
// names no key.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);

// A floating menu bar whose items go to app.menu_item_activated and whose accelerators are
// added to `accel`. Throws Error for an accelerator that names no key; nothing is left over then.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accel, detail::AppCore& app);
// The same as a menu to pop up (its accelerators are shown, not bound); the caller destroys it.
GtkWidget* build_popup_menu(const Menu& menu, detail::AppCore& app);

}  // namespace mirvak::shell::gtk
