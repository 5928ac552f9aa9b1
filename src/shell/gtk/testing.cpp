/*
 * Test helpers that read what GTK and WebKit hold behind a Window or a Tray, and act on them as a
 * user would. They cover key presses, menu and tray clicks, page scripts, and waits that turn the
 * default main loop on the calling thread. Every window helper first goes through as_gtk, which
 * throws for a window of another backend or one that is no longer alive. Menus are searched and
 * printed by walking widget children, using the data keys the menu builder sets. The wrapped
 * WebKit reply ref and unref calls at the end keep a count that live_replies reports.
 */
#include "shell/gtk/testing.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "shell/gtk/desktop.hpp"
#include "shell/gtk/menus.hpp"
#include "shell/gtk/window.hpp"

namespace mirvak::shell::gtk {

using core::Error;

namespace testing {

namespace {

// Depth-first in child order: an item's submenu is searched before its later siblings, and the
// first match wins. The loop stops as soon as something is found, and the children list is a copy
// that is freed afterwards.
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

// Items without an id never match; the ids are compared as text.
GtkWidget* find_menu_item(GtkWidget* shell, const std::string& id) {
  return find_menu_item(shell, [&](GtkWidget* w) {
    const char* cid = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kMenuItemIdKey));
    return cid && id == cid;
  });
}

WebViewWindow& as_gtk(Window& w) {
  auto* g = dynamic_cast<WebViewWindow*>(&w);
  if (!g || !g->alive()) throw Error("not a living window of the GTK backend");
  return *g;
}

// Rounds to the nearest byte after clamping: 0.5 gives 0.5*255+0.5 = 128.0, so 128; 1.0 gives
// 255.5, so 255; values outside 0..1 are clamped first.
Rgba rgba_of(const GdkRGBA& c) {
  auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
  return Rgba{byte(c.red), byte(c.green), byte(c.blue), byte(c.alpha)};
}

// The background of the first widget from `w` up that paints one.
std::optional<Rgba> painted_behind(GtkWidget* w) {
  // A background with alpha 0 counts as not painted, so the search goes on to the parent; nullopt
  // once the top is passed.
  for (; w; w = gtk_widget_get_parent(w)) {
    GtkStyleContext* ctx = gtk_widget_get_style_context(w);
    GdkRGBA* c = nullptr;
    gtk_style_context_get(ctx, gtk_style_context_get_state(ctx), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &c, nullptr);
    std::optional<Rgba> out;
    if (c && c->alpha > 0) out = rgba_of(*c);
    // gtk_style_context_get hands out a copy of the colour, which is freed here.
    if (c) gdk_rgba_free(c);
    if (out) return out;
  }
  return std::nullopt;
}

}  // namespace

WindowFacts inspect(Window& window) {
  WebViewWindow& w = as_gtk(window);
  GtkWindow* gw = GTK_WINDOW(w.widget());
  WindowFacts f;
  f.title = window.title();
  f.min_width = w.min_width();
  f.min_height = w.min_height();
  // This is the default size the window was given, not its size on screen now.
  gtk_window_get_default_size(gw, &f.default_width, &f.default_height);
  GdkRGBA c{};
  webkit_web_view_get_background_color(w.view(), &c);
  f.view_background = rgba_of(c);
  f.maximized = gtk_window_is_maximized(gw);
  f.decorated = gtk_window_get_decorated(gw);
  f.resizable = gtk_window_get_resizable(gw);
  f.has_menu_bar = w.menubar() != nullptr;
  f.behind_view = painted_behind(w.view_area());
  if (GtkWidget* bar = w.menubar()) {
    f.behind_menu_bar = painted_behind(bar);
    // Only the first item of the bar is looked at for the label colour; its own style is used when
    // it has no child.
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    if (items) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(items->data));
      GtkStyleContext* ctx = gtk_widget_get_style_context(label ? label : GTK_WIDGET(items->data));
      GdkRGBA c{};
      gtk_style_context_get_color(ctx, gtk_style_context_get_state(ctx), &c);
      f.menu_bar_text = rgba_of(c);
    }
    g_list_free(items);
  }
  f.has_icon = gtk_window_get_icon(gw) != nullptr;
  f.zoom = webkit_web_view_get_zoom_level(w.view());
  f.developer_extras = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w.view()));
  // The inspector counts as shown while it has a web view of its own.
  f.inspector_shown = webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(w.view())) != nullptr;
  return f;
}

// A predicate that already holds returns true even with a zero timeout. The deadline is checked
// only between iterations, so one long iteration can run past it. When no event is pending, a 2 ms
// sleep keeps the loop from spinning.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

bool wait_loaded(Window& window, std::chrono::milliseconds timeout) {
  WebViewWindow& w = as_gtk(window);
  WebKitWebView* v = w.view();
  // Both tests are needed: loading must have stopped and the estimated progress must have reached
  // 1.0.
  return pump_until(
      [&] { return !webkit_web_view_is_loading(v) && webkit_web_view_get_estimated_load_progress(v) >= 1.0; },
      timeout);
}

std::string run_in_page(Window& window, const std::string& body, std::chrono::milliseconds timeout) {
  struct Outcome {
    bool done = false;
    bool ok = false;
    std::string text;
  };
  // Shared with the callback, which may come after a time-out.
  auto* outcome = new std::shared_ptr<Outcome>(std::make_shared<Outcome>());
  // The callback owns the heap shared_ptr and frees it through its unique_ptr. `mine` is this
  // function's own share, so an Outcome outlives a time-out and a late callback still has
  // somewhere to write.
  const std::shared_ptr<Outcome> mine = *outcome;
  webkit_web_view_call_async_javascript_function(
      as_gtk(window).view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& o = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // Marked done before success is checked, so a failed script also ends the wait.
        o.done = true;
        if (!value) {
          o.text = error ? error->message : "the script failed";
          g_clear_error(&error);
          return;
        }
        // jsc_value_to_string gives the value as JavaScript's String() would; a null result is
        // answered as empty text.
        gchar* text = jsc_value_to_string(value);
        o.ok = true;
        o.text = text ? text : "";
        g_free(text);
        g_object_unref(value);
      },
      outcome);
  // A time-out throws while the call is still pending; its late answer lands in the Outcome the
  // callback keeps alive.
  if (!pump_until([&] { return mine->done; }, timeout)) throw Error("the page's script gave no answer in time");
  if (!mine->ok) throw Error(mine->text);
  return mine->text;
}

void press_key(Window& window, const std::string& accelerator) {
  WebViewWindow& w = as_gtk(window);
  guint key = 0;
  GdkModifierType mods{};
  if (!parse_accelerator(accelerator, key, mods)) throw Error("invalid accelerator `" + accelerator + "`");
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // The event takes its own reference to the window, which gdk_event_free drops.
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.widget())));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = mods;
  ev->key.keyval = key;
  // Accelerators are matched by the key's hardware code, as the keyboard sends it.
  GdkKeymapKey* codes = nullptr;
  gint n = 0;
  // The first keymap entry for the key is used; with none, the hardware code and group stay 0.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(w.widget())), key, &codes,
                                        &n) &&
      n > 0) {
    ev->key.hardware_keycode = static_cast<guint16>(codes[0].keycode);
    ev->key.group = static_cast<guint8>(codes[0].group);
  }
  g_free(codes);
  // The keyboard device of the display's default seat is set on the event, as a real key press
  // from the keyboard carries one.
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(w.widget()))));
  // Through GTK's own dispatch, as typed keys go: a grab of another window takes them there.
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

// False when the window has no menu bar or no item carries that id, submenus included.
bool activate_menu_item(Window& window, const std::string& id) {
  WebViewWindow& w = as_gtk(window);
  if (!w.menubar()) return false;
  GtkWidget* item = find_menu_item(w.menubar(), id);
  if (!item) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

bool activate_about_item(Window& window) {
  WebViewWindow& w = as_gtk(window);
  if (!w.menubar()) return false;
  GtkWidget* item =
      find_menu_item(w.menubar(), [](GtkWidget* i) { return g_object_get_data(G_OBJECT(i), kAboutItemKey) != nullptr; });
  if (!item) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

namespace {

// Example output: "File[Open, -, Quit (off)], about:About". The suffixes come in a fixed order:
// submenu, check state, icon, then "(off)". An item built around a box takes the text of the box's
// last label, and any image in that box marks it " (icon)".
std::string shell_text(GtkWidget* shell) {
  std::string out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    if (!out.empty()) out += ", ";
    if (GTK_IS_SEPARATOR_MENU_ITEM(child)) {
      out += "-";
      continue;
    }
    if (!GTK_IS_MENU_ITEM(child)) continue;
    std::string label;
    bool icon = false;
    // Null when the item's child is not a plain label, as with the box-built items.
    if (const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(child))) {
      label = l;
    } else if (GtkWidget* box = gtk_bin_get_child(GTK_BIN(child)); box && GTK_IS_BOX(box)) {
      GList* parts = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList* p = parts; p; p = p->next) {
        if (GTK_IS_LABEL(p->data)) label = gtk_label_get_text(GTK_LABEL(p->data));
        if (GTK_IS_IMAGE(p->data)) icon = true;
      }
      g_list_free(parts);
    }
    if (g_object_get_data(G_OBJECT(child), kAboutItemKey)) out += "about:";
    out += label;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child))) out += "[" + shell_text(sub) + "]";
    if (GTK_IS_CHECK_MENU_ITEM(child)) out += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(child)) ? " [x]" : " [ ]";
    if (icon) out += " (icon)";
    if (!gtk_widget_get_sensitive(child)) out += " (off)";
  }
  g_list_free(children);
  return out;
}

}  // namespace

std::string menu_bar_text(Window& window) {
  GtkWidget* bar = as_gtk(window).menubar();
  return bar ? shell_text(bar) : "";
}

std::string popup_text(Window& window) {
  GtkWidget* popup = as_gtk(window).popup();
  // A popup that exists but is not mapped, that is not open, reads as empty.
  return popup && gtk_widget_get_mapped(popup) ? shell_text(popup) : "";
}

std::optional<PhysicalPosition> menu_entry_on_screen(Window& window, const std::string& label) {
  WebViewWindow& w = as_gtk(window);
  auto match = [&](GtkWidget* i) {
    const char* l = GTK_IS_MENU_ITEM(i) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i)) : nullptr;
    // Only mapped items match, so the entries of a closed submenu are skipped.
    return l && label == l && gtk_widget_get_mapped(i);
  };
  GtkWidget* item = nullptr;
  // An open popup holds the pointer: its entries come first.
  for (GtkWidget* shell : {w.popup(), w.menubar()})
    if (shell && !item) item = find_menu_item(shell, match);
  if (!item) return std::nullopt;
  // The allocation is in the coordinates of the window the item draws on.
  GdkWindow* gw = gtk_widget_get_window(item);
  if (!gw) return std::nullopt;
  GtkAllocation a{};
  gtk_widget_get_allocation(item, &a);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  // Logical pixels are scaled to physical ones. With origin (100,50), allocation x=10 y=0 w=40
  // h=20 and scale 2, the answer is ((100+10+20)*2, (50+0+10)*2) = (260,120).
  const int s = gtk_widget_get_scale_factor(item);
  return PhysicalPosition{(ox + a.x + a.width / 2) * s, (oy + a.y + a.height / 2) * s};
}

unsigned long native_window_id(Window& window) {
  GdkWindow* gw = gtk_widget_get_window(as_gtk(window).widget());
  // Throws for a window with no GdkWindow yet, or for one that is not on X11.
  if (!gw || !GDK_IS_X11_WINDOW(gw)) throw Error("the window has no X11 window");
  return GDK_WINDOW_XID(gw);
}

std::string tray_kind(Tray& tray) { return desktop::is_indicator(tray) ? "indicator" : "status-icon"; }

// Lists the top level only, without submenus. An item without an id shows as ":label", a separator
// as "-".
std::vector<std::string> tray_menu(Tray& tray) {
  std::vector<std::string> out;
  GtkWidget* menu = desktop::tray_menu(tray);
  if (!menu) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(child)) {
      out.push_back("-");
      continue;
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(child), kMenuItemIdKey));
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(child));
    out.push_back(std::string(id ? id : "") + ":" + (label ? label : ""));
  }
  g_list_free(children);
  return out;
}

bool activate_tray_item(Tray& tray, const std::string& id) {
  GtkWidget* menu = desktop::tray_menu(tray);
  if (!menu) return false;
  // Unlike tray_menu's listing, this search also reaches into submenus.
  GtkWidget* item = find_menu_item(menu, id);
  if (!item) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

TrayFacts inspect_tray(Tray& tray) {
  const desktop::TrayShown shown = desktop::tray_shown(tray);
  return TrayFacts{shown.tooltip, shown.title, shown.visible};
}

bool tray_button(Tray& tray, MouseButton button, MouseButtonState state) {
  // Only type, button and time are set; the root position stays (0,0). Any button other than Left
  // and Middle is sent as 3. The menu is never popped up: the answer only says whether it would
  // open.
  GdkEventButton ev{};
  ev.type = state == MouseButtonState::Down ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE;
  ev.button = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
  ev.time = GDK_CURRENT_TIME;
  return desktop::tray_pointer(tray, &ev, /*show_menu=*/false);
}

}  // namespace testing

namespace bridge::testing {

namespace {
// Replies the bridge has taken from WebKit and not given back.
std::atomic<std::size_t> held_replies{0};
}  // namespace

std::size_t live_replies() { return held_replies.load(); }

}  // namespace bridge::testing

}  // namespace mirvak::shell::gtk

// In the programs that link this library the linker sends the program's own calls to take and
// give back a page's reply here (see the library's link options); WebKit's calls inside its own
// library are not redirected. The bridge takes one reference per pending reply, so the shipped
// program needs no counter of its own.
extern "C" {
WebKitScriptMessageReply* __real_webkit_script_message_reply_ref(WebKitScriptMessageReply* reply);
void __real_webkit_script_message_reply_unref(WebKitScriptMessageReply* reply);

// Counted before the real call, so the count stays balanced with the unref below for each reply.
WebKitScriptMessageReply* __wrap_webkit_script_message_reply_ref(WebKitScriptMessageReply* reply) {
  ++mirvak::shell::gtk::bridge::testing::held_replies;
  return __real_webkit_script_message_reply_ref(reply);
}
void __wrap_webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  --mirvak::shell::gtk::bridge::testing::held_replies;
  __real_webkit_script_message_reply_unref(reply);
}
}
