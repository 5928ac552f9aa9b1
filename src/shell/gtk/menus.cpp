/*
 * Turns Menu descriptions into GTK menu bars and popup menus, and accelerator text into a GDK key
 * and modifiers. build_entry makes one widget per MenuEntry and recurses through append_entries
 * for submenus. Plain items keep their id and action as object data, and on activation they pass a
 * copy to app.menu_item_activated. About entries open a non-modal about box over their window. An
 * invalid accelerator throws out of the build, and the top-level builder destroys the partly built
 * menu before rethrowing.
 */
#include "shell/gtk/menus.hpp"

#include "core/text.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/widgets.hpp"

namespace mirvak::shell::gtk {

using core::Error;

// Each part before the last '+' must name a modifier (case ignored), or the result is false; the
// last part names the key. For example, "Ctrl+Shift+S" sets CONTROL and then SHIFT, and "S"
// becomes the keyval of 's'. key and mods are reset first, but on false they may hold a partly
// parsed value.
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
    // A single character goes through its Unicode value, lower-cased, so "S" and "s" give the same
    // keyval. Longer parts are GDK key names, tried as written and then lower-cased.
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

constexpr const char* kChosenKey = "mirvak-chosen";
// Pixel sizes of a menu item's icon and of the about box's logo.
constexpr int kIconSize = 16;
constexpr int kLogoSize = 64;

// The image at size × size; null when it holds no pixels.
GdkPixbuf* pixbuf_at(const Image& image, int size) {
  // pixbuf_of hands back a reference owned here. An image already at size × size is returned as
  // is; otherwise the scaled copy replaces it and the full one is released, so the caller owns any
  // non-null result.
  GdkPixbuf* full = pixbuf_of(image);
  if (!full || (image.width == static_cast<unsigned>(size) && image.height == static_cast<unsigned>(size))) return full;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

// The window whose menu bar or popup holds the item. The item's own toplevel is the popup
// window of its submenu, so the walk goes through each menu's attach point.
GtkWindow* window_of(GtkWidget* item) {
  for (GtkWidget* w = item; w;) {
    if (GTK_IS_MENU(w))
      w = gtk_menu_get_attach_widget(GTK_MENU(w));
    else if (GTK_IS_WINDOW(w))
      return GTK_WINDOW(w);
    else
      w = gtk_widget_get_parent(w);
  }
  return nullptr;
}

// Fills the box from the config's name, version, description and window icon. Each pixbuf
// reference is dropped once the dialog has taken it, and any response destroys the dialog.
void show_about_box(GtkMenuItem* mi, const AppConfig& c) {
  GtkWidget* dlg = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.product_name).c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.version).c_str());
  if (!c.description.empty()) gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.description).c_str());
  // The application's icon; without one GTK shows its missing-image picture.
  if (GdkPixbuf* logo = pixbuf_at(c.window_icon, kLogoSize)) {
    gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dlg), logo);
    g_object_unref(logo);
  }
  if (GdkPixbuf* icon = pixbuf_of(c.window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(dlg), icon);
    g_object_unref(icon);
  }
  // Transient for its window, so the window manager keeps it above that window.
  if (GtkWindow* parent = window_of(GTK_WIDGET(mi))) {
    gtk_window_set_transient_for(GTK_WINDOW(dlg), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
    // The window's shortcuts, Quit among them, work from the box too.
    for (GSList* g = gtk_accel_groups_from_object(G_OBJECT(parent)); g; g = g->next)
      gtk_window_add_accel_group(GTK_WINDOW(dlg), GTK_ACCEL_GROUP(g->data));
  }
  // Neither modal nor run in a loop of its own: the window's menu bar and shortcuts stay live
  // while it is open, and nothing waits for it.
  g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dlg);
}

// Declared ahead because submenus make build_entry and append_entries call each other.
void append_entries(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accel,
                    detail::AppCore& app);

// Returns a new floating item for one entry, and throws Error when parse_accelerator rejects its
// accelerator.
GtkWidget* build_entry(const MenuEntry& entry, GtkAccelGroup* accel, detail::AppCore& app) {
  switch (entry.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::About: {
      GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(entry.item.label).c_str());
      g_object_set_data(G_OBJECT(item), kAboutItemKey, GINT_TO_POINTER(1));
      // The handler gets the AppCore as raw data, so the app must outlive every built menu; the
      // config is read at click time, not at build time.
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         show_about_box(mi, static_cast<detail::AppCore*>(data)->config());
                       }),
                       &app);
      return item;
    }
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(entry.item.label).c_str());
      GtkWidget* sub = gtk_menu_new();
      // A submenu shares its parent's accelerator group, so shortcuts on nested items register
      // alongside the top-level ones.
      gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      append_entries(sub, entry.children, accel, app);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      gtk_widget_set_sensitive(item, entry.item.enabled);
      return item;
    }
    case MenuEntry::Kind::Item:
    default: {
      guint key = 0;
      GdkModifierType mods{};
      // Parsed before any widget exists, so an invalid accelerator throws without leaving an item
      // behind.
      if (entry.item.accelerator && !parse_accelerator(*entry.item.accelerator, key, mods))
        throw Error("invalid accelerator `" + *entry.item.accelerator + "`");
      GtkWidget* item = nullptr;
      const std::string label = valid_utf8(entry.item.label);
      // A check item never shows an icon. An icon image with no pixels falls back to a plain
      // label.
      if (entry.item.checked) {
        item = gtk_check_menu_item_new_with_label(label.c_str());
        // Before the handler: setting the mark activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *entry.item.checked);
      } else if (GdkPixbuf* icon = entry.item.icon ? pixbuf_at(*entry.item.icon, kIconSize) : nullptr) {
        item = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget* image = gtk_image_new_from_pixbuf(icon);
        g_object_unref(icon);
        GtkWidget* text = gtk_accel_label_new(label.c_str());
        gtk_label_set_xalign(GTK_LABEL(text), 0.0);
        // Linking the label to the item lets it show the accelerator added to the item below.
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
        gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(box), text, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
      } else {
        item = gtk_menu_item_new_with_label(label.c_str());
      }
      gtk_widget_set_sensitive(item, entry.item.enabled);
      if (entry.item.accelerator) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      g_object_set_data_full(G_OBJECT(item), kMenuItemIdKey, g_strdup(entry.item.id.c_str()), g_free);
      // What the activation needs: the id and the page's action, if any.
      auto* chosen = new MenuItem{entry.item.id, {}, true, std::nullopt, std::nullopt, std::nullopt, entry.item.on_activate};
      g_object_set_data_full(G_OBJECT(item), kChosenKey, chosen, [](gpointer p) { delete static_cast<MenuItem*>(p); });
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         const auto* chosen = static_cast<const MenuItem*>(g_object_get_data(G_OBJECT(mi), kChosenKey));
                         // A copy: the action may rebuild the menu that holds this item.
                         const MenuItem copy = *chosen;
                         guarded("menu item", [&] { static_cast<detail::AppCore*>(data)->menu_item_activated(copy); });
                       }),
                       &app);
      return item;
    }
  }
}

void append_entries(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accel,
                    detail::AppCore& app) {
  for (const auto& e : entries) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_entry(e, accel, app));
}

// Sinks the floating reference first, so the unref after destroy is the last one and the
// unparented widget is freed.
void destroy_floating(GtkWidget* w) {
  g_object_ref_sink(w);
  gtk_widget_destroy(w);
  g_object_unref(w);
}

}  // namespace

// Uses the caller's accelerator group and returns the bar floating, for a container to adopt.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accel, detail::AppCore& app) {
  GtkWidget* bar = gtk_menu_bar_new();
  try {
    append_entries(bar, menu.items, accel, app);
  } catch (const Error&) {
    destroy_floating(bar);
    throw;
  }
  return bar;
}

GtkWidget* build_popup_menu(const Menu& menu, detail::AppCore& app) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* popup = gtk_menu_new();
  // The popup holds the only reference to its own accelerator group and drops it when finalized,
  // so the group lives as long as the menu.
  g_object_set_data_full(G_OBJECT(popup), "mirvak-accel", accel, g_object_unref);
  gtk_menu_set_accel_group(GTK_MENU(popup), accel);
  try {
    append_entries(popup, menu.items, accel, app);
  } catch (const Error&) {
    gtk_widget_destroy(popup);
    throw;
  }
  return popup;
}

}  // namespace mirvak::shell::gtk
