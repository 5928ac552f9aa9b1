/*
 * Each public operation first calls check with its own name, then either forwards to GTK or WebKit
 * on window_ and view_ or answers from a field. Positions and sizes move between GTK's logical
 * pixels and the interface's physical units through scale(): setters divide by it and getters
 * multiply by it. Minimized and fullscreen state come from the iconified_ and fullscreen_ fields
 * rather than from GTK. The static on_* functions are the C signal callbacks, with the instance
 * passed in their last argument.
 */
#pragma once

// A window of the GTK backend: a toplevel with an optional menu bar above one web view that
// carries the page bridge. Its signals become WindowEvents for its listeners and the
// application's handlers. Main thread only.
//
// Uses: the backend's application makes them; the test hooks look inside.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/app_core.hpp"
#include "shell/gtk/js_string.hpp"
#include "shell/gtk/widgets.hpp"
#include "shell/window_core.hpp"

namespace mirvak::shell::gtk {

class WebViewWindow final : public detail::WindowCore {
 public:
  // Builds the window with its web view and page bridge; the icon may be null.
  WebViewWindow(detail::AppCore& app, const WindowOptions& options, const Image* icon);
  ~WebViewWindow() override;

  // Fire-and-forget through run_script: neither a result nor a script error comes back to the
  // caller.
  void eval(const std::string& script) override {
    check("eval");
    run_script(script);
  }
  void navigate(const std::string& url) override {
    check("navigate");
    // Navigation runs the script that navigation_script builds, so it takes the same evaluation
    // path as eval instead of a direct WebKit load.
    run_script(navigation_script(url));
  }
  std::string url() const override {
    check("url");
    const char* u = webkit_web_view_get_uri(view_);
    // WebKit has no address before anything is loaded, and an empty string stands for that.
    return u ? u : "";
  }
  void show() override {
    check("show");
    gtk_widget_show(window_);
  }
  void hide() override {
    check("hide");
    gtk_widget_hide(window_);
  }
  void minimize() override {
    check("minimize");
    gtk_window_iconify(gwin());
  }
  void unminimize() override {
    check("unminimize");
    // A hidden window stays hidden: GDK only clears the iconified state of an unmapped one.
    gtk_window_deiconify(gwin());
  }
  void maximize() override {
    check("maximize");
    gtk_window_maximize(gwin());
  }
  void unmaximize() override {
    check("unmaximize");
    gtk_window_unmaximize(gwin());
  }
  void set_focus() override {
    check("set_focus");
    // Presenting would also show a hidden window; a hidden one cannot hold the focus anyway.
    if (gtk_widget_get_visible(window_)) gtk_window_present_with_time(gwin(), GDK_CURRENT_TIME);
  }
  void set_fullscreen(bool fullscreen) override {
    check("set_fullscreen");
    fullscreen_ = fullscreen;  // the window manager confirms later through window-state-event
    if (fullscreen)
      gtk_window_fullscreen(gwin());
    else
      gtk_window_unfullscreen(gwin());
  }
  void set_title(const std::string& title) override {
    check("set_title");
    // The title passes through valid_utf8 first, because GTK takes UTF-8 text.
    gtk_window_set_title(gwin(), valid_utf8(title).c_str());
  }
  void set_position(PhysicalPosition p) override {
    check("set_position");
    int s = scale();
    // Integer division truncates: at scale 2 a request for x = 301 moves to logical 150, which
    // reads back as 300.
    gtk_window_move(gwin(), p.x / s, p.y / s);
  }
  void set_size(PhysicalSize size) override {
    check("set_size");
    int s = scale();
    // Each side is kept to at least one logical pixel. Width 1 at scale 2 divides to 0 and is
    // raised to 1, because GTK refuses zero sizes.
    gtk_window_resize(gwin(), std::max<int>(1, static_cast<int>(size.width) / s),
                      std::max<int>(1, static_cast<int>(size.height) / s));
  }
  void set_decorations(bool decorations) override {
    check("set_decorations");
    gtk_window_set_decorated(gwin(), decorations);
  }
  bool is_visible() const override {
    check("is_visible");
    return gtk_widget_get_visible(window_);
  }
  bool is_minimized() const override {
    check("is_minimized");
    // Answered from the cached iconified_ flag, not from GTK.
    return iconified_;
  }
  bool is_maximized() const override {
    check("is_maximized");
    return gtk_window_is_maximized(gwin());
  }
  bool is_focused() const override {
    check("is_focused");
    return gtk_window_is_active(gwin());
  }
  bool is_fullscreen() const override {
    check("is_fullscreen");
    // Reports the state last requested through set_fullscreen, which can run ahead of what the
    // window manager has applied.
    return fullscreen_;
  }
  bool is_decorated() const override {
    check("is_decorated");
    return gtk_window_get_decorated(gwin());
  }
  bool is_resizable() const override {
    check("is_resizable");
    return gtk_window_get_resizable(gwin());
  }
  std::string title() const override {
    check("title");
    const char* t = gtk_window_get_title(gwin());
    return t ? t : "";
  }
  PhysicalSize inner_size() const override {
    check("inner_size");
    int w = 0, h = 0, s = scale();
    // gtk_window_get_size reports logical pixels, and to_phys scales them by s.
    gtk_window_get_size(gwin(), &w, &h);
    return {to_phys(w, s), to_phys(h, s)};
  }
  PhysicalSize outer_size() const override {
    check("outer_size");
    GdkWindow* gw = gtk_widget_get_window(window_);
    // An unrealized window has no GdkWindow and so no frame, so the inner size stands in for it.
    if (!gw) return inner_size();
    GdkRectangle r{};
    // The frame extents include the window manager's decorations, so on a decorated window this is
    // larger than inner_size.
    gdk_window_get_frame_extents(gw, &r);
    int s = scale();
    return {to_phys(r.width, s), to_phys(r.height, s)};
  }
  PhysicalPosition inner_position() const override {
    check("inner_position");
    GdkWindow* gw = gtk_widget_get_window(window_);
    int x = 0, y = 0, s = scale();
    // An unrealized window reports (0, 0). Otherwise the root coordinates are scaled up, so (100,
    // 50) at scale 2 becomes (200, 100).
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return {x * s, y * s};
  }
  PhysicalPosition outer_position() const override {
    check("outer_position");
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return inner_position();
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    int s = scale();
    return {r.x * s, r.y * s};
  }
  double scale_factor() const override {
    check("scale_factor");
    return scale();
  }
  std::optional<Monitor> current_monitor() const override {
    check("current_monitor");
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    // With no GdkWindow, or no monitor under it, the primary monitor answers instead, and that
    // answer may itself be empty.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    if (!m) return primary_monitor();
    return monitor_record(m);
  }
  std::optional<Monitor> primary_monitor() const override {
    check("primary_monitor");
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // A display may name no primary monitor; in that case the first monitor listed is used.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return monitor_record(m);
  }
  std::vector<Monitor> available_monitors() const override {
    check("available_monitors");
    GdkDisplay* d = gtk_widget_get_display(window_);
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_record(m));
    return out;
  }
  void set_menu(const Menu& menu) override;
  PhysicalPosition webview_position() const override;
  PhysicalSize webview_size() const override;
  void toggle_devtools() override;
  PhysicalPosition cursor_position() const override;
  bool start_dragging() override;
  std::optional<Theme> theme() const override;
  bool has_menu() const override {
    check("has_menu");
    return menubar_ != nullptr;
  }
  void popup_menu(const Menu& menu, std::optional<PhysicalPosition> at) override;
  void close() override {
    check("close");
    // Goes through the delete-event path, so on_delete still gets a chance to keep the window
    // open; destroy below skips that step.
    gtk_window_close(gwin());
  }
  void destroy() override {
    check("destroy");
    gtk_widget_destroy(window_);
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  GtkWidget* menubar() const { return menubar_; }
  // The popup opened last, while it lives.
  GtkWidget* popup() const { return popup_; }
  GtkWidget* view_area() const { return view_area_; }
  int min_width() const { return min_w_; }
  int min_height() const { return min_h_; }
  bool alive() const { return !destroyed(); }

 private:
  GtkWindow* gwin() const { return GTK_WINDOW(window_); }
  // Never below 1, so the divisions in set_position and set_size can't divide by zero.
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }
  void run_script(const std::string& script) {
    // The length is given explicitly, and no world, source address, cancellable or callback is
    // passed, so the result and any exception are dropped.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  void connect_signals();
  // The popup goes, open or not.
  void close_popup();
  static std::uint32_t to_phys(double v, int scale);
  static Monitor monitor_record(GdkMonitor* m);
  // The display's pointer; none on a display without one.
  GdkDevice* pointer_or_null() const;
  GdkDevice* pointer() const;

  // These are static so GTK can call them as plain C callbacks; self carries the window.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);

  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* view_area_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkWidget* popup_ = nullptr;  // goes with the window (attached to it)
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string failed_uri_;  // the address the error page was last shown for
  bool zoom_keys_ = false;
  bool fullscreen_ = false;
  bool iconified_ = false;
  int min_w_ = -1, min_h_ = -1;
  // Start at -1 and INT32_MIN, which are outside any real size or screen coordinate.
  int last_w_ = -1, last_h_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
};

}  // namespace mirvak::shell::gtk
