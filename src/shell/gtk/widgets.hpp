#pragma once

// Small GTK helpers that the backend's windows, menus, tray icons and dialogs share.
// Main thread only.

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace mirvak::shell::gtk {

// `s` when it is valid UTF-8 without NUL bytes, else with each bad byte and each NUL replaced
// by U+FFFD: GTK takes only UTF-8 C strings.
std::string valid_utf8(const std::string& s);

// The first item in `shell` or any submenu below it that `match` accepts; none when absent.
GtkWidget* find_menu_item(GtkWidget* shell, const std::function<bool(GtkWidget*)>& match);
// The item with this "mirvak-id" in `shell` or any submenu below it; none when absent.
GtkWidget* find_menu_item(GtkWidget* shell, const std::string& id);

}  // namespace mirvak::shell::gtk
