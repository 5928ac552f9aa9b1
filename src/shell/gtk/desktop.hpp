#pragma once

// The GTK side of the tray icons and the plugins, used by the backend. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace mirvak::shell::detail {
class AppCore;
}

typedef struct _GdkEventButton GdkEventButton;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace mirvak::shell::gtk::desktop {

// A tray icon: an AppIndicator (StatusNotifierItem) when a StatusNotifier host is on the
// session bus, else an XEmbed icon that shows once a system tray is there. An item chosen in
// its menu goes to app.menu_item_activated.
std::shared_ptr<Tray> build_tray(detail::AppCore& app, TrayOptions options);

// Why no notification area could hold a tray icon now: no StatusNotifier host registered on
// the session bus and no XEmbed system tray on the display. None when either is there.
std::optional<std::string> tray_host_missing();

// What an icon built by build_tray is made of; each throws Error for an icon of another kind.
// An AppIndicator (true) or an XEmbed status icon (false).
bool is_indicator(Tray& tray);
// Its menu; null when it has none.
GtkWidget* tray_menu(Tray& tray);
// What the window system shows of the icon now, read back from it.
struct TrayShown {
  std::string tooltip;
  std::string title;
  bool visible = false;
};
TrayShown tray_shown(Tray& tray);
// A mouse button on the icon as the status icon receives it: the icon handler gets it, and the
// answer is whether the menu opens (opened too when show_menu).
bool tray_pointer(Tray& tray, GdkEventButton* event, bool show_menu);

// The "dialog" plugin's message box: modal to its window, kept above, not waited for.
void show_message_dialog(GtkWindow* parent, const MessageDialog& dialog);

// The page scripts of the "shell" and "dialog" plugins, top frame only, at document start.
void add_plugin_scripts(WebKitUserContentManager* manager, const std::vector<Plugin>& plugins);

// SIGTERM, SIGINT and SIGHUP end the event loop like exit(0): a session that logs out gets the
// window state saved.
void install_exit_signals(AppHandle& app);

}  // namespace mirvak::shell::gtk::desktop
