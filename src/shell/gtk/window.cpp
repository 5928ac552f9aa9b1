/*
 * Builds one top-level GTK window holding a WebKit web view and turns the window's and the view's
 * signals into the app's window events. The constructor lays out a vertical box with the menu bar
 * (added later by set_menu) above a view area, installs the page bridge and plugin scripts on the
 * view's own content manager, then connects every handler with `this` as user data. GTK reports
 * logical pixels; sizes and positions are multiplied by the integer scale factor to give physical
 * ones. A top page that fails to load is replaced by an escaped error page, and failed_uri_ lets a
 * reload retry the real address. Teardown runs through on_destroy or the destructor: on_destroy
 * nulls window_ and view_, so the destructor then only closes the popup.
 */
#include "shell/gtk/window.hpp"

#include <algorithm>
#include <string_view>

#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/menus.hpp"

namespace mirvak::shell::gtk {

using core::Error;

// Negative values clamp to 0 before scaling, and the product is truncated: 800.0 at scale 2 gives
// 1600, while -5 gives 0.
std::uint32_t WebViewWindow::to_phys(double v, int scale) {
  return static_cast<std::uint32_t>(std::max(0.0, v) * scale);
}

// GDK geometry is logical, so the position is multiplied by the scale factor and may stay negative
// for a monitor left of or above the primary one. Example: 1920x1080 at scale 2 gives 3840x2160.
// The name stays empty when GDK reports no model.
Monitor WebViewWindow::monitor_record(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {g.x * s, g.y * s};
  out.size = {to_phys(g.width, s), to_phys(g.height, s)};
  out.scale_factor = s;
  return out;
}


namespace {

// Colours of the page a window shows when its top page cannot be loaded: the till's background
// with text far above 7:1 against it (about 15:1 and 9:1).
constexpr const char* kLoadErrorStyle =
    "html,body{margin:0;background:#0B0F17;color:#E6EAF2;font:16px/1.5 sans-serif}"
    "main{max-width:48em;margin:12vh auto;padding:0 2em}"
    "h1{font-size:1.6em;font-weight:600;margin:0 0 1em}"
    "dt{color:#AEB6C4;margin-top:1em}dd{margin:.25em 0 0;word-break:break-all}";

// g_markup_escape_text needs valid UTF-8, so the text is cleaned first. It then escapes &, <, >
// and quotes, so an address such as "a<b" shows as text and not as markup.
std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(valid_utf8(text).c_str(), -1);
  std::string out = e;
  g_free(e);
  return out;
}

// What a window shows in place of a top page that could not be loaded: the address and the
// error, both as text (they come from outside). No script.
std::string load_error_page(const std::string& url, const std::string& error) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Page not loaded</title><style>") +
         kLoadErrorStyle +
         "</style></head><body><main><h1>This page could not be loaded</h1><dl>"
         "<dt>Address</dt><dd id=\"address\">" + escaped(url) + "</dd>"
         "<dt>Error</dt><dd id=\"error\">" + escaped(error) + "</dd>"
         "</dl><p>Reload tries the address again.</p></main></body></html>";
}

}  // namespace

WebViewWindow::WebViewWindow(detail::AppCore& app, const WindowOptions& o, const Image* icon)
    : WindowCore(app, o.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);  // kept until we are gone, so pointers stay valid after destroy
  gtk_window_set_title(gwin(), valid_utf8(o.title).c_str());
  // A zero width or height from the options becomes 1.
  gtk_window_set_default_size(gwin(), std::max(1, static_cast<int>(o.width)), std::max(1, static_cast<int>(o.height)));
  // Hints are set only when either minimum is given; the one not given counts as 0.
  if (o.min_width || o.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(o.min_width.value_or(0));
    hints.min_height = static_cast<int>(o.min_height.value_or(0));
    min_w_ = hints.min_width;
    min_h_ = hints.min_height;
    gtk_window_set_geometry_hints(gwin(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gwin(), o.resizable);
  gtk_window_set_decorated(gwin(), o.decorations);
  // An explicit position wins over centring. Its coordinates go to GTK unscaled.
  if (o.position)
    gtk_window_move(gwin(), static_cast<int>(o.position->x), static_cast<int>(o.position->y));
  else if (o.center)
    gtk_window_set_position(gwin(), GTK_WIN_POS_CENTER);
  if (!o.focus) gtk_window_set_focus_on_map(gwin(), FALSE);

  // A malformed icon gives no pixbuf and leaves GTK's default icon. The window keeps its own
  // reference, so the local one is dropped.
  if (GdkPixbuf* pb = icon ? pixbuf_of(*icon) : nullptr) {
    gtk_window_set_icon(gwin(), pb);
    g_object_unref(pb);
  }

  // set_menu packs its bar at the start of this box, and the view area is packed at the end, so
  // the menu bar always sits above the page.
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The page bridge: its scripts and message handler live on this view's own manager.
  bridge::install(ucm, label(), [weak = std::weak_ptr<AppHandle>(app.shared())](CommandCall call) {
    if (auto a = weak.lock())
      static_cast<detail::AppCore&>(*a).command(std::move(call));
    else
      call.responder.reject("the application is shutting down");
  });
  // The plugin scripts go on the same manager, before the view is created from it.
  desktop::add_plugin_scripts(ucm, app.plugins());
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  // The view holds the manager from here on, so this reference can go.
  g_object_unref(ucm);
  if (core::build::devtools) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  // The web view sits in a box of its own: the window's colour paints that box, while the
  // window itself and its menu bar keep the theme's colours.
  view_area_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(view_area_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box_), view_area_, TRUE, TRUE, 0);

  if (o.background) {
    // Channels 0–255 become 0–1; alpha 128 gives about 0.502.
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
    GtkCssProvider* css = gtk_css_provider_new();
    // The provider is added to view_area_'s own style context, so the rule reaches only that box,
    // not box_ or the menu bar. Alpha is printed with three decimals, e.g. 255 gives 1.000.
    gchar* text = g_strdup_printf("box { background-color: rgba(%u,%u,%u,%.3f); }", o.background->r,
                                  o.background->g, o.background->b, o.background->a / 255.0);
    gtk_css_provider_load_from_data(css, text, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view_area_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_free(text);
    // The style context keeps the provider, so these local references are released.
    g_object_unref(css);
  }
  zoom_keys_ = o.zoom_hotkeys;

  // Handlers are connected before maximize, fullscreen and the first load, so the state changes
  // and load failures those cause are seen.
  connect_signals();

  if (o.maximized) gtk_window_maximize(gwin());
  if (o.fullscreen) {
    // Set up front; on_state keeps it in step with later changes.
    fullscreen_ = true;
    gtk_window_fullscreen(gwin());
  }
  // An empty URL loads nothing, and the view stays blank.
  if (!o.url.empty()) webkit_web_view_load_uri(view_, o.url.c_str());
  // Children are shown even for a hidden window, so a later gtk_widget_show of the window shows
  // its content too.
  gtk_widget_show_all(box_);
  if (o.visible) gtk_widget_show(window_);
}

// Handlers are disconnected before gtk_widget_destroy, so on_destroy cannot run on an object being
// torn down. The final unref drops the reference the constructor sank. After on_destroy, window_
// is null and only the popup is closed.
WebViewWindow::~WebViewWindow() {
  close_popup();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

// Every handler gets `this` as data, which is what the disconnect-by-data calls rely on to remove
// exactly these.
void WebViewWindow::connect_signals() {
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

// FALSE leaves the decision to WebKit's default. It acts only while an error page is shown, i.e.
// while failed_uri_ is set.
gboolean WebViewWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || self->failed_uri_.empty()) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const char* shown = webkit_web_view_get_uri(view);
  // The error page's document is about:blank while the view names the failed address: reloading
  // it would show a blank page, so the failed address is loaded again in its place.
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD ||
      g_strcmp0(requested, "about:blank") != 0 || self->failed_uri_ != (shown ? shown : ""))
    return FALSE;
  // failed_uri_ is cleared before the retry, so later reloads go through normally. A second
  // failure sets it again in on_load_failed.
  webkit_policy_decision_ignore(decision);
  const std::string again = std::exchange(self->failed_uri_, std::string());
  webkit_web_view_load_uri(view, again.c_str());
  return TRUE;
}

// Returning TRUE keeps WebKit from showing its own error page in place of ours.
gboolean WebViewWindow::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
  // A load that another navigation replaced, or that became a download, failed nobody.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
    return FALSE;
  // A missing URI or error still yields a page, with an empty address or "unknown error".
  const std::string address = uri ? uri : "";
  const std::string reason = error ? error->message : "unknown error";
  core::log::warn(core::log::targets::shell, "window {}: {} did not load: {}", static_cast<WebViewWindow*>(p)->label(),
                  address, reason);
  const std::string page = load_error_page(address, reason);
  // The alternate HTML is loaded with the failed address as its base, so the view reports that
  // address as its URI. on_decide_policy compares against this.
  static_cast<WebViewWindow*>(p)->failed_uri_ = address;
  // Shown in place of the failed page: the page's reload asks for the address again.
  webkit_web_view_load_alternate_html(view, page.c_str(), address.c_str(), nullptr);
  return TRUE;
}

// The page's process has ended under it (a crash, or the system bus it held went away): the page
// and every call it had made are gone, and the window would stay blank for good.
void WebViewWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  // A termination asked for through WebKit's API is deliberate and is left alone. Any other reason
  // reloads the page.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  core::log::warn(core::log::targets::shell, "the page process of window {} ended ({}); loading the page again",
                  self->label(), reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed");
  webkit_web_view_reload(view);
}

// Size and position are compared separately against the last values seen, so a pure move
// dispatches only Moved and a repeated configure dispatches nothing. FALSE lets GTK's own handling
// continue.
gboolean WebViewWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  int s = self->scale();
  guarded("configure", [&] {
    if (e->width != self->last_w_ || e->height != self->last_h_) {
      self->last_w_ = e->width;
      self->last_h_ = e->height;
      WindowEvent ev(WindowEventKind::Resized);
      ev.size = {to_phys(e->width, s), to_phys(e->height, s)};
      self->dispatch(ev);
    }
    if (e->x != self->last_x_ || e->y != self->last_y_) {
      self->last_x_ = e->x;
      self->last_y_ = e->y;
      WindowEvent ev(WindowEventKind::Moved);
      ev.position = {e->x * s, e->y * s};
      self->dispatch(ev);
    }
  });
  return FALSE;
}

// TRUE keeps the window open when a handler prevented the close. FALSE lets GTK destroy it, which
// then runs on_destroy.
gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  WindowEvent ev(WindowEventKind::CloseRequested);
  guarded("close request", [&] { self->dispatch(ev); });
  return ev.close_prevented() ? TRUE : FALSE;
}

// The null check makes a second destroy a no-op. `keep` holds this object alive until the function
// returns, whatever other references go during dispatch or window_gone. Destroyed is dispatched
// while the widgets still exist, and only then are the pointers cleared. The reference sunk in the
// constructor is dropped last.
void WebViewWindow::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  if (!self->window_) return;
  auto keep = self->shared_from_this();
  guarded("destroy", [&] { self->dispatch(WindowEvent(WindowEventKind::Destroyed)); });
  g_signal_handlers_disconnect_by_data(self->window_, self);
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
  self->close_popup();
  GtkWidget* w = std::exchange(self->window_, nullptr);
  self->view_ = nullptr;
  self->mark_destroyed();
  self->app().window_gone(*self);
  g_object_unref(w);
}

// Only records the flags; no event is dispatched for these changes.
gboolean WebViewWindow::on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    self->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
    self->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// Serves both focus-in and focus-out; e->in tells them apart.
gboolean WebViewWindow::on_focus(GtkWidget*, GdkEventFocus* e, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  WindowEvent ev(WindowEventKind::Focused);
  ev.focused = e->in != 0;
  guarded("focus", [&] { self->dispatch(ev); });
  return FALSE;
}

// Reports the new factor together with the current size at that factor: 800x600 logical at scale 2
// gives 1600x1200.
void WebViewWindow::on_scale(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  if (!self->window_) return;
  WindowEvent ev(WindowEventKind::ScaleFactorChanged);
  ev.scale_factor = self->scale();
  int w = 0, h = 0;
  gtk_window_get_size(self->gwin(), &w, &h);
  ev.size = {to_phys(w, self->scale()), to_phys(h, self->scale())};
  guarded("scale change", [&] { self->dispatch(ev); });
}

// Acts only on Ctrl without Alt or Super. Shift is allowed, so Ctrl+Shift+= still zooms in, and
// the default mod mask ignores lock keys. Zoom moves in steps of 0.1 within 0.2–5.0: at 4.95 one
// step in gives 5.0. TRUE keeps a handled key from the page.
gboolean WebViewWindow::on_key(GtkWidget*, GdkEventKey* e, gpointer p) {
  auto* self = static_cast<WebViewWindow*>(p);
  if (!self->zoom_keys_ || !self->view_) return FALSE;
  GdkModifierType mods = GdkModifierType(e->state & gtk_accelerator_get_default_mod_mask());
  if (!(mods & GDK_CONTROL_MASK) || (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK))) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(self->view_);
  switch (e->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      zoom = std::min(5.0, zoom + 0.1);
      break;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      zoom = std::max(0.2, zoom - 0.1);
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      zoom = 1.0;
      break;
    default:
      return FALSE;
  }
  webkit_web_view_set_zoom_level(self->view_, zoom);
  return TRUE;
}

// The new bar is built first. If building throws, only the new accel group is released and the old
// menu and shortcuts stay. Otherwise the old bar and group are replaced, and the new bar is packed
// at the top of box_.
void WebViewWindow::set_menu(const Menu& menu) {
  check("set_menu");
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* bar = nullptr;
  try {
    bar = build_menu_bar(menu, accel, app());
  } catch (const core::Error&) {
    g_object_unref(accel);
    throw;
  }
  if (menubar_) gtk_widget_destroy(menubar_);
  if (accel_) {
    gtk_window_remove_accel_group(gwin(), accel_);
    g_object_unref(accel_);
  }
  accel_ = accel;
  gtk_window_add_accel_group(gwin(), accel_);
  menubar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menubar_);
}

// Falls back to 0,0 when GTK cannot translate, e.g. before the widgets are realized.
PhysicalPosition WebViewWindow::webview_position() const {
  check("webview_position");
  int x = 0, y = 0, s = scale();
  // Relative to the window's own widget, which is its inner area (client-side decorations off).
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y)) x = y = 0;
  return {x * s, y * s};
}

PhysicalSize WebViewWindow::webview_size() const {
  check("webview_size");
  int s = scale();
  return {to_phys(gtk_widget_get_allocated_width(GTK_WIDGET(view_)), s),
          to_phys(gtk_widget_get_allocated_height(GTK_WIDGET(view_)), s)};
}

// Each call flips the inspector between shown and closed.
void WebViewWindow::toggle_devtools() {
  check("toggle_devtools");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // The inspector has a view of its own only while it is shown.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
}

// Null when the display has no seat or the seat has no pointer. Callers that need a device use
// pointer(), which throws instead.
GdkDevice* WebViewWindow::pointer_or_null() const {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

GdkDevice* WebViewWindow::pointer() const {
  GdkDevice* device = pointer_or_null();
  if (!device) throw Error("the display has no pointer");
  return device;
}

// With no screen asked for, GDK gives root-window coordinates, which are then scaled.
PhysicalPosition WebViewWindow::cursor_position() const {
  check("cursor_position");
  int x = 0, y = 0, s = scale();
  gdk_device_get_position(pointer(), nullptr, &x, &y);
  return {x * s, y * s};
}

// A drag starts only while button 1, 2 or 3 is held, and the lowest-numbered held button is used;
// with none held it returns false and nothing happens. The window must be realized and visible.
bool WebViewWindow::start_dragging() {
  check("start_dragging");
  GdkWindow* gw = gtk_widget_get_window(window_);
  check_shown(gw && gtk_widget_get_visible(window_));
  GdkDevice* device = pointer();
  GdkModifierType mask{};
  gdk_device_get_state(device, gw, nullptr, &mask);
  int button = 0;
  if (mask & GDK_BUTTON1_MASK)
    button = 1;
  else if (mask & GDK_BUTTON2_MASK)
    button = 2;
  else if (mask & GDK_BUTTON3_MASK)
    button = 3;
  if (button == 0) return false;
  int x = 0, y = 0;
  gdk_device_get_position(device, nullptr, &x, &y);
  // GDK gives up the web view's grab of the press so the window manager can take the pointer.
  gtk_window_begin_move_drag(gwin(), button, x, y, gtk_get_current_event_time());
  return true;
}

namespace {

// A theme by its name: "Adwaita-dark" and the variant form "Adwaita:dark" are dark.
Theme theme_named(std::string_view name) {
  // Case is ignored, so "Adwaita-Dark" is dark, while a name without either suffix, such as
  // "HighContrast", is light.
  const std::string lower = core::lower_ascii(name);
  return lower.ends_with("-dark") || lower.ends_with(":dark") ? Theme::Dark : Theme::Light;
}

}  // namespace

// The order of checks is the GTK_THEME variable, then the prefer-dark setting, then the theme
// name. When none of them decides, the result is empty.
std::optional<Theme> WebViewWindow::theme() const {
  check("theme");
  // GTK_THEME overrides the settings for the whole process.
  if (const char* forced = g_getenv("GTK_THEME"); forced && *forced) return theme_named(forced);
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_widget_get_settings(window_), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  // A desktop that names no theme and prefers no dark one says nothing either way.
  std::optional<Theme> out;
  if (prefer_dark)
    out = Theme::Dark;
  else if (name && *name)
    out = theme_named(name);
  g_free(name);
  return out;
}

}  // namespace mirvak::shell::gtk

namespace mirvak::shell::gtk {

// popup_ is cleared and the destroy handler disconnected before the destroy, so a nested call
// finds nothing to close.
void WebViewWindow::close_popup() {
  if (!popup_) return;
  GtkWidget* popup = std::exchange(popup_, nullptr);
  g_signal_handlers_disconnect_by_data(popup, this);
  gtk_widget_destroy(popup);
}

// The menu is built before the old popup is closed, so a throw leaves the current popup in place.
// The destroy handler clears popup_ when GTK destroys the menu on its own.
void WebViewWindow::popup_menu(const Menu& menu, std::optional<PhysicalPosition> at) {
  check("popup_menu");
  GdkWindow* gw = gtk_widget_get_window(window_);
  check_shown(gw && gtk_widget_get_mapped(window_));
  GtkWidget* popup = build_popup_menu(menu, app());
  close_popup();
  popup_ = popup;
  g_signal_connect(popup_, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer p) {
                     auto* self = static_cast<WebViewWindow*>(p);
                     if (self->popup_ == w) self->popup_ = nullptr;
                   }),
                   this);
  gtk_menu_attach_to_widget(GTK_MENU(popup_), window_, nullptr);
  gtk_widget_show_all(popup_);
  // A menu grabs the pointer for the input event that opened it. A page's call is none, so it
  // gets a press of the pointer made up for it, at the pointer.
  GdkEvent* trigger = gtk_get_current_event();
  if (!trigger) {
    GdkDevice* pointer = pointer_or_null();
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event takes its own reference on the window, because freeing the event releases it.
    trigger->button.window = GDK_WINDOW(g_object_ref(gw));
    trigger->button.send_event = TRUE;
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.button = GDK_BUTTON_SECONDARY;
    if (pointer) {
      gdk_event_set_device(trigger, pointer);
      double px = 0, py = 0;
      gdk_window_get_device_position_double(gw, pointer, &px, &py, nullptr);
      trigger->button.x = px;
      trigger->button.y = py;
    }
  }
  if (at) {
    const int s = scale();
    int x = 0, y = 0;
    // `at` is physical and relative to the web view. Integer division by the scale gives logical
    // pixels, and these are translated into the window: (301,200) at scale 2 becomes (150,100) in
    // the view.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, at->x / s, at->y / s, &x, &y);
    const GdkRectangle r{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup_), gw, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), trigger);
  }
  // Both the copy from gtk_get_current_event and the made-up press are freed here; the menu keeps
  // what it needs.
  gdk_event_free(trigger);
}

}  // namespace mirvak::shell::gtk
