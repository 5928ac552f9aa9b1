#include "shell/gtk/menus.hpp"

#include "core/text.hpp"
#include "shell/gtk/widgets.hpp"

namespace mirvak::shell::gtk {

using core::Error;

bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    // "Ctrl++" names the plus key.
    if (end == start && end + 1 == text.size()) end = std::string::npos;
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool last = end == std::string::npos;
    const std::string lower = core::lower_ascii(part);
    if (!last) {
      if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol" ||
          lower == "cmdorcontrol" || lower == "commandorctrl")
        mods = GdkModifierType(mods | GDK_CONTROL_MASK);
      else if (lower == "shift")
        mods = GdkModifierType(mods | GDK_SHIFT_MASK);
      else if (lower == "alt" || lower == "option")
        mods = GdkModifierType(mods | GDK_MOD1_MASK);
      else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command")
        mods = GdkModifierType(mods | GDK_SUPER_MASK);
      else
        return false;
      start = end + 1;
      continue;
    }
    if (part.size() == 1) {
      key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(core::lower_ascii(part[0]))));
    } else {
      key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) key = gdk_keyval_from_name(lower.c_str());
    }
    return key != 0 && key != GDK_KEY_VoidSymbol;
  }
  return false;
}

namespace {

void show_about_box(GtkMenuItem* mi, const AppConfig& c) {
  GtkWidget* dlg = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.product_name).c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.version).c_str());
  if (!c.description.empty()) gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.description).c_str());
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(mi)); GTK_IS_WINDOW(top)) {
    gtk_window_set_transient_for(GTK_WINDOW(dlg), GTK_WINDOW(top));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
  }
  // Shown, not run: a loop of its own would hold up quitting while it is open.
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dlg);
}

GtkWidget* build_entry(const MenuEntry& entry, GtkAccelGroup* accel, detail::AppCore& app) {
  switch (entry.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::About: {
      GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(entry.item.label).c_str());
      g_object_set_data(G_OBJECT(item), kAboutItemKey, GINT_TO_POINTER(1));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         show_about_box(mi, static_cast<detail::AppCore*>(data)->config());
                       }),
                       &app);
      return item;
    }
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(entry.item.label).c_str());
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      for (const auto& child : entry.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_entry(child, accel, app));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      gtk_widget_set_sensitive(item, entry.item.enabled);
      return item;
    }
    case MenuEntry::Kind::Item:
    default: {
      guint key = 0;
      GdkModifierType mods{};
      if (entry.item.accelerator && !parse_accelerator(*entry.item.accelerator, key, mods))
        throw Error("invalid accelerator `" + *entry.item.accelerator + "`");
      GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(entry.item.label).c_str());
      gtk_widget_set_sensitive(item, entry.item.enabled);
      if (entry.item.accelerator) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      g_object_set_data_full(G_OBJECT(item), kMenuItemIdKey, g_strdup(entry.item.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kMenuItemIdKey));
                         static_cast<detail::AppCore*>(data)->menu_event(id);
                       }),
                       &app);
      return item;
    }
  }
}

}  // namespace

GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accel, detail::AppCore& app) {
  GtkWidget* bar = gtk_menu_bar_new();
  try {
    for (const auto& e : menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_entry(e, accel, app));
  } catch (const Error&) {
    g_object_ref_sink(bar);
    gtk_widget_destroy(bar);
    g_object_unref(bar);
    throw;
  }
  return bar;
}

}  // namespace mirvak::shell::gtk
