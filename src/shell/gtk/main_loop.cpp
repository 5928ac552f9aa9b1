/*
 * Queues a function on the GLib main loop as a one-shot idle source at default priority. It runs
 * under guarded, and the source's destroy notify frees its heap copy.
 */
#include "shell/gtk/main_loop.hpp"

#include <glib.h>

namespace mirvak::shell::gtk {

void post_to_main(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("main-thread task", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace mirvak::shell::gtk
