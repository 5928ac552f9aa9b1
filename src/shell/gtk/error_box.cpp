/*
 * Reports a fatal error: the caption and message always go to stderr first. Then, unless
 * MIRVAK_ERROR_BOX is "stderr" or GTK cannot open a display, a modal error box is shown and waited
 * for. The file also names the web view runtime package.
 */
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "core/env.hpp"
#include "shell/error_box.hpp"
#include "shell/gtk/widgets.hpp"

namespace mirvak::shell {

void show_error_box(const std::string& title, const std::string& message) {
  const std::string caption = "Mirvak POS — " + title;
  std::fprintf(stderr, "%s\n%s\n", caption.c_str(), message.c_str());
  std::fflush(stderr);

  // Tests and headless runs get past the box this way.
  if (auto mode = core::env_utf8("MIRVAK_ERROR_BOX"); mode && *mode == "stderr") return;
  if (!gtk_init_check(nullptr, nullptr)) return;

  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          gtk::valid_utf8(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), gtk::valid_utf8(caption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dlg));
  // Draining the pending events after destroy takes the box off the screen before the function
  // returns.
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
}

std::string_view web_view_runtime_package() { return "libwebkit2gtk-4.1"; }

}  // namespace mirvak::shell
