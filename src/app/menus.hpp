#pragma once

// The program's two menus, the main window's app menu and the tray icon's menu, and what their
// items and the tray icon do.

#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/menu.hpp"
#include "shell/tray.hpp"

namespace mirvak::app {

inline constexpr std::string_view kTrayTooltipWithoutHealth = "Mirvak POS";

// Submenus "Mirvak POS" (About, separator, quit) and "View" (toggle-kiosk, reload-pos).
shell::Menu app_menu();
// tray-show, tray-reload, separator, tray-quit.
shell::Menu tray_menu();

// A left click, on its release, shows the main window.
void handle_tray_icon_event(shell::AppHandle& app, shell::Tray& tray, const shell::TrayIconEvent& event);
// The tray ids, and the app menu's: "quit" ends with 0 like "tray-quit", "toggle-kiosk" is the
// kiosk toggle, "reload-pos" is the tray's "Reload".
void handle_tray_menu_event(shell::AppHandle& app, const std::string& id);
// Whether a notification area holds the "mirvak-tray" icon now; false without the icon.
bool tray_icon_docked(shell::AppHandle& app);

}  // namespace mirvak::app
