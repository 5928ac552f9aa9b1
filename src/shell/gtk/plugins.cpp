/*
 * Three GTK helpers that share no state: an OK-only message box over a parent window, the plugins'
 * page script added to a web view's content manager, and an app exit on SIGTERM, SIGINT or SIGHUP.
 * Each runs once per call and returns at once.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include "core/log.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/widgets.hpp"
#include "shell/plugins/host.hpp"

namespace mirvak::shell::gtk::desktop {

namespace log = core::log;

void show_message_dialog(GtkWindow* parent, const MessageDialog& d) {
  const GtkMessageType type = d.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  // The box is modal but this call does not wait: it returns after showing it, and the "response"
  // handler destroys it. The message goes through "%s", so its text is never read as a format.
  GtkWidget* dlg = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type, GTK_BUTTONS_OK, "%s", valid_utf8(d.message).c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), valid_utf8(d.title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dlg);
}

void add_plugin_scripts(WebKitUserContentManager* manager, const std::vector<Plugin>& plugins) {
  const std::string source = shell::detail::plugin_page_script(plugins);
  // Nothing to inject for these plugins, so no script is added.
  if (source.empty()) return;
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // Drops this function's own reference once the script is handed to the manager.
  webkit_user_script_unref(script);
}

void install_exit_signals(AppHandle& app) {
  std::weak_ptr<AppHandle> weak = app.shared();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // One heap weak pointer per signal, freed by the destroy notify when the source goes. Being
    // weak, it keeps no app alive: once the app is gone, the signal is ignored.
    auto* holder = new std::weak_ptr<AppHandle>(weak);
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sig,
        [](gpointer data) -> gboolean {
          if (auto a = static_cast<std::weak_ptr<AppHandle>*>(data)->lock()) {
            log::info(log::targets::shell, "asked to end; closing down");
            a->exit(0);
          }
          // The source stays installed, so a second signal asks for the exit again.
          return G_SOURCE_CONTINUE;
        },
        holder, [](gpointer data) { delete static_cast<std::weak_ptr<AppHandle>*>(data); });
  }
}

}  // namespace mirvak::shell::gtk::desktop
