#include "shell/gtk/widgets.hpp"

#include <gtk/gtk.h>

#include "core/text.hpp"

namespace mirvak::shell::gtk {

std::string valid_utf8(const std::string& s) {
  std::string out = core::lossy_utf8(s);
  // GTK takes C strings: a NUL would cut the text short, so it is replaced as well.
  for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at))
    out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

GtkWidget* find_menu_item(GtkWidget* shell, const std::function<bool(GtkWidget*)>& match) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    if (match(child))
      found = child;
    else if (GTK_IS_MENU_ITEM(child))
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child))) found = find_menu_item(sub, match);
  }
  g_list_free(children);
  return found;
}

GtkWidget* find_menu_item(GtkWidget* shell, const std::string& id) {
  return find_menu_item(shell, [&](GtkWidget* w) {
    const char* cid = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "mirvak-id"));
    return cid && id == cid;
  });
}

}  // namespace mirvak::shell::gtk
