/*
 * Builds the two menus of the program and answers their item clicks and the tray icon's clicks.
 * Item ids from app_menu and tray_menu all reach handle_tray_menu_event, which maps each id to
 * showing the window, reloading the page, quitting or toggling kiosk mode. tray_icon_docked reads
 * the tray's live dock state.
 */
#include "app/menus.hpp"

#include "app/main_window.hpp"
#include "commands/desktop_commands.hpp"
#include "core/log.hpp"
#include "sync/health.hpp"

namespace mirvak::app {

namespace log = core::log;
using shell::MenuEntry;
using shell::MenuItem;
using shell::Submenu;

shell::Menu app_menu() {
  MenuEntry about = MenuEntry::about("About Mirvak POS");
  // The ids "quit", "toggle-kiosk" and "reload-pos" must match the strings compared in
  // handle_tray_menu_event, or the item does nothing.
  MenuEntry quit = MenuItem{"quit", "Quit", true, "Ctrl+Shift+Q"};
  MenuEntry separator = MenuEntry::separator();
  MenuEntry app_submenu = Submenu{"Mirvak POS", true, {about, separator, quit}};
  MenuEntry kiosk = MenuItem{"toggle-kiosk", "Toggle Fullscreen", true, "F11"};
  MenuEntry reload = MenuItem{"reload-pos", "Reload POS", true, "Ctrl+Shift+R"};
  MenuEntry view_submenu = Submenu{"View", true, {kiosk, reload}};
  return shell::Menu{{app_submenu, view_submenu}};
}

shell::Menu tray_menu() {
  MenuEntry show = MenuItem{"tray-show", "Show POS", true, std::nullopt};
  MenuEntry reload = MenuItem{"tray-reload", "Reload", true, std::nullopt};
  MenuEntry separator = MenuEntry::separator();
  MenuEntry quit = MenuItem{"tray-quit", "Quit Mirvak POS", true, std::nullopt};
  return shell::Menu{{show, reload, separator, quit}};
}

bool tray_icon_docked(shell::AppHandle& app) {
  auto tray = app.tray_by_id(sync::kTrayId);
  bool docked = false;
  // Stays false both when no tray with that id exists and when the query throws, since
  // ignoring_errors logs and swallows the failure.
  if (tray) log::ignoring_errors(log::targets::app, "ask whether the tray holds the icon", [&] { docked = tray->is_docked(); });
  return docked;
}

void handle_tray_icon_event(shell::AppHandle& app, shell::Tray&, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::MouseButtonState::Up)
    show_main_window(app);
}

void handle_tray_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "tray-show") {
    show_main_window(app);
  } else if (id == "tray-reload" || id == "reload-pos") {
    // Without a main window the reload is skipped, and a failed reload is only logged;
    // show_main_window runs either way.
    if (auto main = app.window(kMainLabel))
      log::ignoring_errors(log::targets::app, "reload the POS page", [&] { commands::reload_main_webview(*main); });
    show_main_window(app);
  } else if (id == "tray-quit" || id == "quit") {
    app.exit(0);
  } else if (id == "toggle-kiosk") {
    // An id matching none of these branches is ignored without a log entry.
    log::ignoring_errors(log::targets::app, "toggle the kiosk mode", [&] { commands::toggle_kiosk(app); });
  }
}

}  // namespace mirvak::app
