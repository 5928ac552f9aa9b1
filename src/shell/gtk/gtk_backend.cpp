#include "shell/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "shell/command_router.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/js_string.hpp"
#include "shell/plugins/host.hpp"
#include "shell/single_instance.hpp"
#include "shell/gtk/widgets.hpp"

namespace mirvak::shell::gtk {

namespace log = core::log;
using core::Error;

namespace {

class GtkApp;

// GLib wants C callbacks; exceptions stop here.
template <typename F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    log::error(log::targets::shell, "{} failed: {}", what, core::error_text(e));
  } catch (...) {
    log::error(log::targets::shell, "{} failed", what);
  }
}

std::uint32_t to_phys(double v, int scale) {
  return static_cast<std::uint32_t>(std::max(0.0, v) * scale);
}

Monitor monitor_record(GdkMonitor* m) {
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

// "Ctrl+Shift+Q", "F11", "CmdOrCtrl+R" into a GTK key and modifiers.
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

// Marks the menu bar's predefined About item, which carries no id.
constexpr const char* kAboutItemKey = "mirvak-about";

// ---------------------------------------------------------------- window

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkApp& app, const WindowOptions& options, const Image* icon);
  ~GtkWin() override;

  const std::string& label() const override { return label_; }
  void eval(const std::string& script) override {
    check();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  void navigate(const std::string& url) override { eval(navigation_script(url)); }
  std::string url() const override {
    check();
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  void show() override {
    check();
    gtk_widget_show(window_);
  }
  void hide() override {
    check();
    gtk_widget_hide(window_);
  }
  void minimize() override {
    check();
    gtk_window_iconify(gwin());
  }
  void unminimize() override {
    check();
    // A hidden window stays hidden: GDK only clears the iconified state of an unmapped one.
    gtk_window_deiconify(gwin());
  }
  void maximize() override {
    check();
    gtk_window_maximize(gwin());
  }
  void unmaximize() override {
    check();
    gtk_window_unmaximize(gwin());
  }
  void set_focus() override {
    check();
    // Presenting would also show a hidden window; a hidden one cannot hold the focus anyway.
    if (gtk_widget_get_visible(window_)) gtk_window_present_with_time(gwin(), GDK_CURRENT_TIME);
  }
  void set_fullscreen(bool fullscreen) override {
    check();
    fullscreen_ = fullscreen;  // the window manager confirms later through window-state-event
    if (fullscreen)
      gtk_window_fullscreen(gwin());
    else
      gtk_window_unfullscreen(gwin());
  }
  void set_title(const std::string& title) override {
    check();
    gtk_window_set_title(gwin(), valid_utf8(title).c_str());
  }
  void set_position(PhysicalPosition p) override {
    check();
    int s = scale();
    gtk_window_move(gwin(), p.x / s, p.y / s);
  }
  void set_size(PhysicalSize size) override {
    check();
    int s = scale();
    gtk_window_resize(gwin(), std::max<int>(1, static_cast<int>(size.width) / s),
                      std::max<int>(1, static_cast<int>(size.height) / s));
  }
  void set_decorations(bool decorations) override {
    check();
    gtk_window_set_decorated(gwin(), decorations);
  }
  bool is_visible() const override {
    check();
    return gtk_widget_get_visible(window_);
  }
  bool is_minimized() const override {
    check();
    return iconified_;
  }
  bool is_maximized() const override {
    check();
    return gtk_window_is_maximized(gwin());
  }
  bool is_focused() const override {
    check();
    return gtk_window_is_active(gwin());
  }
  bool is_fullscreen() const override {
    check();
    return fullscreen_;
  }
  bool is_decorated() const override {
    check();
    return gtk_window_get_decorated(gwin());
  }
  bool is_resizable() const override {
    check();
    return gtk_window_get_resizable(gwin());
  }
  std::string title() const override {
    check();
    const char* t = gtk_window_get_title(gwin());
    return t ? t : "";
  }
  PhysicalSize inner_size() const override {
    check();
    int w = 0, h = 0, s = scale();
    gtk_window_get_size(gwin(), &w, &h);
    return {to_phys(w, s), to_phys(h, s)};
  }
  PhysicalSize outer_size() const override {
    check();
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return inner_size();
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    int s = scale();
    return {to_phys(r.width, s), to_phys(r.height, s)};
  }
  PhysicalPosition inner_position() const override {
    check();
    GdkWindow* gw = gtk_widget_get_window(window_);
    int x = 0, y = 0, s = scale();
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return {x * s, y * s};
  }
  PhysicalPosition outer_position() const override {
    check();
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return inner_position();
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    int s = scale();
    return {r.x * s, r.y * s};
  }
  double scale_factor() const override {
    check();
    return scale();
  }
  std::optional<Monitor> current_monitor() const override {
    check();
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    if (!m) return primary_monitor();
    return monitor_record(m);
  }
  std::optional<Monitor> primary_monitor() const override {
    check();
    GdkDisplay* d = gtk_widget_get_display(window_);
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return monitor_record(m);
  }
  std::vector<Monitor> available_monitors() const override {
    check();
    GdkDisplay* d = gtk_widget_get_display(window_);
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_record(m));
    return out;
  }
  void set_menu(const Menu& menu) override;
  ListenerId on_event(WindowEventListener listener) override {
    check();
    ListenerId id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void remove_listener(ListenerId id) override { listeners_.erase(id); }
  void close() override {
    check();
    gtk_window_close(gwin());
  }
  void destroy() override {
    check();
    gtk_widget_destroy(window_);
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  GtkWidget* menubar() const { return menubar_; }
  GtkWidget* view_area() const { return view_area_; }
  int min_width() const { return min_w_; }
  int min_height() const { return min_h_; }
  bool alive() const { return window_ != nullptr; }
  void dispatch(const WindowEvent& event);

 private:
  GtkWindow* gwin() const { return GTK_WINDOW(window_); }
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }
  void check() const;
  GtkWidget* build_menu_entry(const MenuEntry& entry, GtkAccelGroup* accel);
  void connect_signals();

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);

  GtkApp& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* view_area_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool zoom_keys_ = false;
  bool fullscreen_ = false;
  bool iconified_ = false;
  int min_w_ = -1, min_h_ = -1;
  int last_w_ = -1, last_h_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  std::map<ListenerId, WindowEventListener> listeners_;
  ListenerId next_listener_ = 1;
};

// ---------------------------------------------------------------- app

class GtkApp final : public AppHandle {
 public:
  GtkApp(BuildSpec spec, AppConfig config)
      : spec_(std::move(spec)), config_(std::move(config)), plugin_host_(config_, spec_.plugins) {
    main_thread_ = std::this_thread::get_id();
  }

  std::shared_ptr<Window> window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<std::shared_ptr<Window>> windows() const override {
    std::lock_guard lock(mutex_);
    return {windows_.begin(), windows_.end()};
  }
  std::shared_ptr<Window> create_window(const WindowOptions& options) override {
    if (!on_main_thread()) throw Error("windows are created on the main thread");
    if (options.label.empty()) throw Error("a window needs a label");
    if (window(options.label)) throw Error("a window with label `" + options.label + "` already exists");
    WindowOptions o = options;
    plugin_host_.before_window(o);
    auto w = std::make_shared<GtkWin>(*this, o, config_.window_icon.rgba.empty() ? nullptr : &config_.window_icon);
    {
      std::lock_guard lock(mutex_);
      windows_.push_back(w);
    }
    plugin_host_.window_created(w);
    return w;
  }

  void emit_json_text(std::string_view event, std::string payload_json) override {
    if (!on_main_thread()) {
      run_on_main_thread([self = shared(), e = std::string(event), p = std::move(payload_json)]() mutable {
        self->emit_json_text(e, std::move(p));
      });
      return;
    }
    std::string name(event);
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
      log::warn(log::targets::shell, "event with a name or payload that is not UTF-8 dropped");
      return;
    }
    for (const auto& w : windows()) {
      auto gw = std::static_pointer_cast<GtkWin>(w);
      if (gw->alive()) bridge::push_event(gw->view(), name, payload_json);
    }
  }

  void emit_json_text_to(std::string_view label, std::string_view event, std::string payload_json) override {
    if (!on_main_thread()) {
      run_on_main_thread([self = shared(), l = std::string(label), e = std::string(event),
                          p = std::move(payload_json)]() mutable { self->emit_json_text_to(l, e, std::move(p)); });
      return;
    }
    std::string name(event);
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
      log::warn(log::targets::shell, "event with a name or payload that is not UTF-8 dropped");
      return;
    }
    if (auto w = std::static_pointer_cast<GtkWin>(window(label)); w && w->alive())
      bridge::push_event(w->view(), name, payload_json);
  }

  std::shared_ptr<Tray> build_tray(TrayOptions options) override {
    if (!on_main_thread()) throw Error("tray icons are built on the main thread");
    if (tray_by_id(options.id)) throw Error("a tray icon with id `" + options.id + "` already exists");
    // The program sets no image of its own: the configured tray image serves every icon.
    if (!options.icon && config_.tray) options.icon = config_.tray->image;
    MenuEventHandler handler = options.on_menu_event;
    auto tray = desktop::build_tray(*this, std::move(options), [this](const std::string& id) { menu_event(id); });
    std::lock_guard lock(mutex_);
    if (handler) tray_menu_handlers_.push_back(std::move(handler));
    trays_.push_back(tray);
    return tray;
  }
  std::shared_ptr<Tray> tray_by_id(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_)
      if (t->id() == id) return t;
    return nullptr;
  }
  std::optional<std::string> tray_host_missing() const override {
    if (!on_main_thread()) throw Error("the notification area is looked for on the main thread");
    return desktop::tray_host_missing();
  }

  void restart() override {
    plugin_host_.before_exit(windows());
    single_instance_.reset();  // the new image claims the instance
    AppHandle::restart();
  }
  void show_message(const MessageDialog& dialog) override {
    GtkWindow* parent = nullptr;
    if (auto w = std::static_pointer_cast<GtkWin>(window(dialog.window_label)); w && w->alive())
      parent = GTK_WINDOW(w->widget());
    desktop::show_message_dialog(parent, dialog);
  }

  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    // The process ends from this task rather than by leaving gtk_main: a loop nested inside
    // it (a dialog run by a library, a print dialog) would keep gtk_main from returning.
    run_on_main_thread([self = std::static_pointer_cast<GtkApp>(shared())] { self->finish(); });
  }

  void run_on_main_thread(std::function<void()> fn) override {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          guarded("main-thread task", [&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  const AppConfig& config() const override { return config_; }
  const std::vector<Plugin>& plugins() const override { return spec_.plugins; }

  void window_gone(const GtkWin* w) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& p) { return p.get() == w; });
  }
  void window_event(GtkWin& w, const WindowEvent& e) {
    for (const auto& h : spec_.window_event_handlers) guarded("window event handler", [&] { h(*this, w, e); });
  }
  void menu_event(const std::string& id) {
    std::vector<MenuEventHandler> handlers = spec_.menu_event_handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.insert(handlers.end(), tray_menu_handlers_.begin(), tray_menu_handlers_.end());
    }
    for (const auto& h : handlers) guarded("menu handler", [&] { h(*this, id); });
  }
  // The road of a call from a page; the page bridge calls this.
  void command(CommandCall call) { detail::route_command(*this, spec_, std::move(call)); }

  // Single instance: claims or hands this process over (and ends it with 0).
  void take_single_instance(const Plugin& plugin);
  void create_configured() {
    for (const auto& wc : config_.windows) {
      WindowOptions o;
      static_cast<WindowConfig&>(o) = wc;
      create_window(o);
    }
    // The configured tray icon: no menu, no handlers, its tooltip never changes.
    if (config_.tray) {
      try {
        build_tray(detail::configured_tray_options(*config_.tray));
      } catch (const std::exception& e) {
        log::warn(log::targets::shell, "configured tray icon not shown: {}", core::error_text(e));
      }
    }
  }

  [[noreturn]] void run();
  // Saves the window state, gives up the instance and ends the process with the exit code.
  [[noreturn]] void finish();

 protected:
  std::shared_ptr<void> state_of(std::type_index type) const override {
    for (const auto& [t, v] : spec_.states)
      if (t == type) return v;
    return nullptr;
  }

 private:
  BuildSpec spec_;
  AppConfig config_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GtkWin>> windows_;
  std::optional<int> exit_code_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::optional<std::string> setup_error_;
  shell::detail::PluginHost plugin_host_;
  std::vector<std::shared_ptr<Tray>> trays_;
  std::vector<MenuEventHandler> tray_menu_handlers_;
};

// ---------------------------------------------------------------- window implementation

GtkWin::GtkWin(GtkApp& app, const WindowOptions& o, const Image* icon) : app_(app), label_(o.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);  // kept until we are gone, so pointers stay valid after destroy
  gtk_window_set_title(gwin(), valid_utf8(o.title).c_str());
  gtk_window_set_default_size(gwin(), std::max(1, static_cast<int>(o.width)), std::max(1, static_cast<int>(o.height)));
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
  if (o.position)
    gtk_window_move(gwin(), static_cast<int>(o.position->x), static_cast<int>(o.position->y));
  else if (o.center)
    gtk_window_set_position(gwin(), GTK_WIN_POS_CENTER);
  if (!o.focus) gtk_window_set_focus_on_map(gwin(), FALSE);

  if (icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                              static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(gwin(), pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The page bridge: its scripts and message handler live on this view's own manager.
  bridge::install(ucm, label_, [weak = std::weak_ptr<AppHandle>(app_.shared())](CommandCall call) {
    if (auto a = weak.lock())
      static_cast<GtkApp&>(*a).command(std::move(call));
    else
      call.responder.reject("the application is shutting down");
  });
  desktop::add_plugin_scripts(ucm, app_.plugins());
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  // The web view sits in a box of its own: the window's colour paints that box, while the
  // window itself and its menu bar keep the theme's colours.
  view_area_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(view_area_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box_), view_area_, TRUE, TRUE, 0);

  if (o.background) {
    GdkRGBA c{o.background->r / 255.0, o.background->g / 255.0, o.background->b / 255.0, o.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &c);
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* text = g_strdup_printf("box { background-color: rgba(%u,%u,%u,%.3f); }", o.background->r,
                                  o.background->g, o.background->b, o.background->a / 255.0);
    gtk_css_provider_load_from_data(css, text, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view_area_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_free(text);
    g_object_unref(css);
  }
  zoom_keys_ = o.zoom_hotkeys;

  connect_signals();

  if (o.maximized) gtk_window_maximize(gwin());
  if (o.fullscreen) {
    fullscreen_ = true;
    gtk_window_fullscreen(gwin());
  }
  if (!o.url.empty()) webkit_web_view_load_uri(view_, o.url.c_str());
  gtk_widget_show_all(box_);
  if (o.visible) gtk_widget_show(window_);
}

GtkWin::~GtkWin() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

void GtkWin::check() const {
  if (!app_.on_main_thread()) throw Error("window operations belong to the main thread");
  if (!window_) throw Error("window " + label_ + " was destroyed");
}

void GtkWin::connect_signals() {
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
}

void GtkWin::dispatch(const WindowEvent& event) {
  auto keep = shared_from_this();  // a listener may drop the last other reference
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners) guarded("window event listener", [&] { fn(event); });
  app_.window_event(*this, event);
}

gboolean GtkWin::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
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

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  WindowEvent ev(WindowEventKind::CloseRequested);
  guarded("close request", [&] { self->dispatch(ev); });
  return ev.close_prevented() ? TRUE : FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  if (!self->window_) return;
  auto keep = self->shared_from_this();
  guarded("destroy", [&] { self->dispatch(WindowEvent(WindowEventKind::Destroyed)); });
  g_signal_handlers_disconnect_by_data(self->window_, self);
  GtkWidget* w = std::exchange(self->window_, nullptr);
  self->view_ = nullptr;
  self->app_.window_gone(self);
  g_object_unref(w);
}

gboolean GtkWin::on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    self->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
    self->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkWin::on_focus(GtkWidget*, GdkEventFocus* e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  WindowEvent ev(WindowEventKind::Focused);
  ev.focused = e->in != 0;
  guarded("focus", [&] { self->dispatch(ev); });
  return FALSE;
}

void GtkWin::on_scale(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  if (!self->window_) return;
  WindowEvent ev(WindowEventKind::ScaleFactorChanged);
  ev.scale_factor = self->scale();
  int w = 0, h = 0;
  gtk_window_get_size(self->gwin(), &w, &h);
  ev.size = {to_phys(w, self->scale()), to_phys(h, self->scale())};
  guarded("scale change", [&] { self->dispatch(ev); });
}

gboolean GtkWin::on_key(GtkWidget*, GdkEventKey* e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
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

GtkWidget* GtkWin::build_menu_entry(const MenuEntry& entry, GtkAccelGroup* accel) {
  switch (entry.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::About: {
      GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(entry.item.label).c_str());
      g_object_set_data(G_OBJECT(item), kAboutItemKey, GINT_TO_POINTER(1));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* self = static_cast<GtkWin*>(data);
                         const AppConfig& c = self->app_.config();
                         GtkWidget* dlg = gtk_about_dialog_new();
                         gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.product_name).c_str());
                         gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.version).c_str());
                         if (!c.description.empty())
                           gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dlg), valid_utf8(c.description).c_str());
                         if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(mi)); GTK_IS_WINDOW(top)) {
                           gtk_window_set_transient_for(GTK_WINDOW(dlg), GTK_WINDOW(top));
                           gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
                         }
                         // Shown, not run: a loop of its own would hold up quitting while it is open.
                         gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
                         g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
                         gtk_widget_show(dlg);
                       }),
                       this);
      return item;
    }
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(entry.item.label).c_str());
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      for (const auto& child : entry.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_menu_entry(child, accel));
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
      g_object_set_data_full(G_OBJECT(item), "mirvak-id", g_strdup(entry.item.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* self = static_cast<GtkWin*>(data);
                         std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "mirvak-id"));
                         self->app_.menu_event(id);
                       }),
                       this);
      return item;
    }
  }
}

void GtkWin::set_menu(const Menu& menu) {
  check();
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  try {
    for (const auto& e : menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_menu_entry(e, accel));
  } catch (...) {
    g_object_ref_sink(bar);
    gtk_widget_destroy(bar);
    g_object_unref(bar);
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

// ---------------------------------------------------------------- app implementation

void GtkApp::take_single_instance(const Plugin& plugin) {
  const std::filesystem::path dir = core::runtime_dir();
  const std::string& id = config_.identifier;
  InstanceMessage me = current_process_message();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if ((single_instance_ = SingleInstance::claim(dir, id))) break;
    try {
      SingleInstance::hand_over(dir, id, me);
      log::info(log::targets::shell, "another instance is running; handed over to it");
      if (auto* l = log::logger()) l->flush();
      std::fflush(nullptr);
      std::_Exit(0);
    } catch (const Error& e) {
      // The running copy may have just ended: try to become the first once more.
      if (attempt == 1) throw e.context("single instance: cannot hand over to the running instance");
    }
  }
  if (!single_instance_) throw Error("single instance: cannot claim the instance lock");
  auto callback = plugin.on_second_instance;
  std::weak_ptr<AppHandle> weak = shared();
  // The listener never holds the app: its last reference must not drop on that thread
  // (the app's destructor joins it). `this` outlives the listener, which is joined first.
  single_instance_->start([this, weak, callback](InstanceMessage m) {
    if (!callback) return;
    run_on_main_thread([weak, callback, m = std::move(m)]() mutable {
      if (auto a = weak.lock()) callback(*a, std::move(m.args), std::move(m.cwd));
    });
  });
}

void GtkApp::run() {
  auto self = std::static_pointer_cast<GtkApp>(shared());
  run_on_main_thread([this] {
    if (!spec_.setup) return;
    try {
      spec_.setup(*this);
    } catch (const std::exception& e) {
      setup_error_ = core::error_text(e);
      gtk_main_quit();
    }
  });
  desktop::install_exit_signals(*this);
  gtk_main();
  if (setup_error_) {
    plugin_host_.before_exit(windows());
    single_instance_.reset();
    throw Error("Failed to setup app", Error("error encountered during setup hook: " + *setup_error_));
  }
  finish();
}

void GtkApp::finish() {
  plugin_host_.before_exit(windows());
  single_instance_.reset();
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    code = exit_code_.value_or(0);
  }
  if (auto* l = log::logger()) l->flush();
  std::exit(code);
}

class GtkRunner final : public App {
 public:
  explicit GtkRunner(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  std::shared_ptr<AppHandle> handle() override { return app_; }
  [[noreturn]] void run() override { app_->run(); }

 private:
  std::shared_ptr<GtkApp> app_;
};

class GtkBackend final : public Backend {
 public:
  std::unique_ptr<App> build(BuildSpec spec, AppConfig config) override {
    // The updater is registered with its endpoint and key; settings that cannot work stop the build.
    for (const auto& p : spec.plugins)
      if (p.name == "updater") shell::detail::check_updater_settings(config.updater);
    auto app = std::make_shared<GtkApp>(std::move(spec), std::move(config));
    // Plugins start in their order; a second copy ends in the first one, before any window.
    for (const auto& p : app->plugins())
      if (p.name == "single-instance") app->take_single_instance(p);
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      throw Error::with_cause("failed to initialise the window system",
                              std::string("cannot open display ") + (display ? display : "(DISPLAY unset)"));
    }
    app->create_configured();
    return std::make_unique<GtkRunner>(std::move(app));
  }
};

}  // namespace

std::shared_ptr<Backend> backend() { return std::make_shared<GtkBackend>(); }

namespace testing {

namespace {
GtkWin& as_gtk(Window& w) {
  auto* g = dynamic_cast<GtkWin*>(&w);
  if (!g || !g->alive()) throw Error("not a living window of the GTK backend");
  return *g;
}

Rgba rgba_of(const GdkRGBA& c) {
  auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
  return Rgba{byte(c.red), byte(c.green), byte(c.blue), byte(c.alpha)};
}

// The background of the first widget from `w` up that paints one.
std::optional<Rgba> painted_behind(GtkWidget* w) {
  for (; w; w = gtk_widget_get_parent(w)) {
    GtkStyleContext* ctx = gtk_widget_get_style_context(w);
    GdkRGBA* c = nullptr;
    gtk_style_context_get(ctx, gtk_style_context_get_state(ctx), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &c, nullptr);
    std::optional<Rgba> out;
    if (c && c->alpha > 0) out = rgba_of(*c);
    if (c) gdk_rgba_free(c);
    if (out) return out;
  }
  return std::nullopt;
}

}  // namespace

WindowFacts inspect(Window& window) {
  GtkWin& w = as_gtk(window);
  GtkWindow* gw = GTK_WINDOW(w.widget());
  WindowFacts f;
  f.title = window.title();
  f.min_width = w.min_width();
  f.min_height = w.min_height();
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
  return f;
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

bool wait_loaded(Window& window, std::chrono::milliseconds timeout) {
  GtkWin& w = as_gtk(window);
  WebKitWebView* v = w.view();
  return pump_until(
      [&] { return !webkit_web_view_is_loading(v) && webkit_web_view_get_estimated_load_progress(v) >= 1.0; },
      timeout);
}

void press_key(Window& window, const std::string& accelerator) {
  GtkWin& w = as_gtk(window);
  guint key = 0;
  GdkModifierType mods{};
  if (!parse_accelerator(accelerator, key, mods)) throw Error("invalid accelerator `" + accelerator + "`");
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.widget())));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = mods;
  ev->key.keyval = key;
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(w.widget()))));
  gtk_widget_event(w.widget(), ev);
  gdk_event_free(ev);
}

bool activate_menu_item(Window& window, const std::string& id) {
  GtkWin& w = as_gtk(window);
  if (!w.menubar()) return false;
  GtkWidget* item = find_menu_item(w.menubar(), id);
  if (!item) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

bool activate_about_item(Window& window) {
  GtkWin& w = as_gtk(window);
  if (!w.menubar()) return false;
  GtkWidget* item =
      find_menu_item(w.menubar(), [](GtkWidget* i) { return g_object_get_data(G_OBJECT(i), kAboutItemKey) != nullptr; });
  if (!item) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

}  // namespace testing

}  // namespace mirvak::shell::gtk
