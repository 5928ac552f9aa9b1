#pragma once

// The GTK side of the tray icons and the plugins, used by the backend. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace mirvak::shell::gtk::desktop {

// A tray icon: an AppIndicator (StatusNotifierItem) when a StatusNotifier host is on the
// session bus, else an XEmbed icon that shows once a system tray is there. `menu_event` gets
// the id of every item chosen in its menu.
std::shared_ptr<Tray> build_tray(AppHandle& app, TrayOptions options,
                                 std::function<void(const std::string&)> menu_event);

// Why no notification area could hold a tray icon now: no StatusNotifier host registered on
// the session bus and no XEmbed system tray on the display. None when either is there.
std::optional<std::string> tray_host_missing();

// The "dialog" plugin's message box: modal to its window, kept above, not waited for.
void show_message_dialog(GtkWindow* parent, const MessageDialog& dialog);

// The page scripts of the "shell" and "dialog" plugins, top frame only, at document start.
void add_plugin_scripts(WebKitUserContentManager* manager, const std::vector<Plugin>& plugins);

// SIGTERM, SIGINT and SIGHUP end the event loop like exit(0): a session that logs out gets the
// window state saved.
void install_exit_signals(AppHandle& app);

}  // namespace mirvak::shell::gtk::desktop
