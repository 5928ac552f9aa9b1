#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/menus.hpp"
#include "shell/gtk/widgets.hpp"

namespace mirvak::shell::gtk {

namespace log = core::log;
namespace fs = std::filesystem;
using core::Error;

namespace {

// A call on the session bus with a one-second limit; the reply, or null when there is no bus or
// the call fails (nobody to answer is an answer here, not an error).
GVariant* session_bus_call(const char* name, const char* path, const char* interface, const char* method,
                           GVariant* parameters, const GVariantType* reply_type, GDBusCallFlags flags) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_variant_unref(g_variant_ref_sink(parameters));
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, reply_type, flags, 1000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// Whether a StatusNotifier host can show an indicator: its watcher owns its name on the bus.
bool status_notifier_watcher_present() {
  GVariant* reply = session_bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                     G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Whether a StatusNotifier host shows indicators: its watcher says one is registered with it.
bool status_notifier_host_present() {
  GVariant* reply = session_bus_call(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

// Whether an XEmbed system tray runs on the display: someone owns its tray selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

// What an icon without an image shows.
constexpr const char* kGenericIcon = "application-x-executable";

// How long an indicator may take to register with the watcher before it is built again; the
// wait doubles with each look, up to the longest.
constexpr guint kFirstRegistrationWaitMs = 2000;
constexpr guint kLongestRegistrationWaitMs = 60000;

class GtkTray final : public Tray, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(detail::AppCore& app, TrayOptions options)
      : app_(app), options_(std::move(options)), tooltip_(options_.tooltip) {}

  ~GtkTray() override {
    if (status_) {
      g_signal_handlers_disconnect_by_data(status_, this);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_visible(status_, FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_unref(status_);
    }
    if (registration_check_) g_source_remove(registration_check_);
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      if (indicator_registered())
        g_object_unref(indicator_);
      else
        abandon_indicator();
    }
    drop_menu();
    remove_icon_file();
  }

  void build() {
    replace_menu(options_.menu);
    if (status_notifier_watcher_present())
      build_indicator();
    else
      build_status_icon();
  }

  const std::string& id() const override { return options_.id; }

  void set_tooltip(const std::string& tooltip) override {
    {
      std::lock_guard lock(mutex_);
      tooltip_ = tooltip;
    }
    std::weak_ptr<GtkTray> weak = shared_from_this();
    auto apply = [weak] {
      if (auto self = weak.lock()) self->show_tooltip();
    };
    if (app_.on_main_thread())
      apply();
    else
      post_to_main(apply);
  }

  std::string tooltip() const override {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }

  bool is_docked() const override {
    if (!app_.on_main_thread()) throw Error("tray icons are looked at on the main thread");
    if (indicator_) return indicator_registered() && status_notifier_host_present();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return status_ && gtk_status_icon_is_embedded(status_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void set_icon(std::optional<Image> icon) override {
    main_thread_only();
    options_.icon = std::move(icon);
    if (indicator_) {
      const auto [name, folder] = write_icon_file();
      if (!folder.empty()) app_indicator_set_icon_theme_path(indicator_, folder.c_str());
      app_indicator_set_icon_full(indicator_, name.c_str(), valid_utf8(tooltip()).c_str());
    }
    if (status_) show_status_image();
  }

  void set_menu(std::optional<Menu> menu) override {
    main_thread_only();
    replace_menu(menu);
    options_.menu = std::move(menu);
  }

  void set_title(std::optional<std::string> title) override {
    main_thread_only();
    options_.title = std::move(title);
    show_title();
  }

  void set_visible(bool visible) override {
    main_thread_only();
    if (indicator_)
      app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) gtk_status_icon_set_visible(status_, visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void set_menu_on_left_click(bool on_left) override {
    main_thread_only();
    options_.menu_on_left_click = on_left;
  }

  void set_temp_dir_path(std::optional<std::string> path) override {
    main_thread_only();
    options_.temp_dir_path = std::move(path);
  }

  bool is_indicator() const { return indicator_ != nullptr; }
  desktop::TrayShown shown() const {
    desktop::TrayShown out;
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    if (indicator_) {
      out.tooltip = text(app_indicator_get_title(indicator_));
      out.title = text(app_indicator_get_label(indicator_));
      out.visible = app_indicator_get_status(indicator_) == APP_INDICATOR_STATUS_ACTIVE;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) {
      gchar* tip = gtk_status_icon_get_tooltip_text(status_);
      out.tooltip = text(tip);
      g_free(tip);
      out.title = text(gtk_status_icon_get_title(status_));
      out.visible = gtk_status_icon_get_visible(status_);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return out;
  }
  GtkWidget* menu() const { return menu_; }

  // A button event on the icon; answers whether the menu opens (and opens it when asked).
  bool pointer(GdkEventButton* ev, bool show_menu) {
    TrayIconEvent e;
    e.kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
    e.button = ev->button == 1 ? MouseButton::Left : ev->button == 2 ? MouseButton::Middle : MouseButton::Right;
    e.state = ev->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down;
    e.position = {static_cast<std::int32_t>(ev->x_root), static_cast<std::int32_t>(ev->y_root)};
    if (ev->type == GDK_3BUTTON_PRESS) return false;
    if (options_.on_icon_event) guarded("tray icon handler", [&] { options_.on_icon_event(app_, *this, e); });
    const bool opens = ev->type == GDK_BUTTON_PRESS &&
                       (e.button == MouseButton::Right || (e.button == MouseButton::Left && options_.menu_on_left_click));
    if (!opens || !menu_) return false;
    return show_menu ? popup(reinterpret_cast<GdkEvent*>(ev)) : true;
  }

 private:
  std::string indicator_id() const { return app_.config().identifier + "-" + options_.id; }

  // An indicator names its image by file: the pixels go to a folder of ours (or the one the
  // page chose), under a new name for each image since hosts keep what they loaded under a
  // name. Answers the icon's name and its folder; the generic icon and no folder when there is
  // no image or it cannot be written.
  std::pair<std::string, std::string> write_icon_file() {
    remove_icon_file();  // its name is never used again
    if (!options_.icon) return {kGenericIcon, ""};
    GdkPixbuf* pb = pixbuf_of(*options_.icon);
    if (!pb) return {kGenericIcon, ""};
    const fs::path dir = options_.temp_dir_path ? fs::path(*options_.temp_dir_path)
                                                : core::runtime_dir() / (app_.config().identifier + "-tray");
    const std::string name = indicator_id() + (icon_serial_ ? "-" + std::to_string(icon_serial_) : "");
    ++icon_serial_;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path file = dir / (name + ".png");
    GError* error = nullptr;
    const bool saved = !ec && gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
    g_object_unref(pb);
    if (!saved) {
      log::warn(log::targets::shell, "tray image not written to {}: {}", file.string(),
                error ? error->message : ec.message());
      g_clear_error(&error);
      return {kGenericIcon, ""};
    }
    icon_file_ = file;
    return {name, dir.string()};
  }

  void remove_icon_file() {
    if (icon_file_.empty()) return;
    std::error_code ec;
    fs::remove(icon_file_, ec);
    icon_file_.clear();
  }

  void build_indicator() {
    const auto [icon_name, theme_path] = write_icon_file();
    make_indicator(icon_name, theme_path, APP_INDICATOR_STATUS_ACTIVE);
    registration_wait_ms_ = kFirstRegistrationWaitMs;
    await_registration();
  }

  void make_indicator(const std::string& icon_name, const std::string& theme_path, AppIndicatorStatus status) {
    indicator_ =
        app_indicator_new(indicator_id().c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) throw Error("the tray indicator could not be created");
    if (!theme_path.empty()) app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
    attach_indicator_menu();
    show_tooltip();
    show_title();
    app_indicator_set_status(indicator_, status);
  }

  // Lets go of an indicator that is not registered. One that lost the watcher keeps a
  // reference to itself for good, so it is disposed at once: that frees its item's bus path for
  // the next indicator of its id. Its disposal is not safe to run twice (a second run releases
  // an object again), so our reference stays with it.
  void abandon_indicator() {
    g_object_run_dispose(G_OBJECT(indicator_));
    indicator_ = nullptr;
  }

  // Whether the watcher has taken the indicator's item.
  bool indicator_registered() const {
    gboolean connected = FALSE;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected"))
      g_object_get(indicator_, "connected", &connected, nullptr);
    return connected;
  }

  // The library asks for the session bus and starts watching for the watcher at once. It
  // makes its line to the watcher, and registers, only when it sees the watcher appear, and
  // that needs the bus: when the watcher is up already and the bus comes last (a loaded
  // machine), the item never registers, and the library does not try again until the watcher
  // itself goes and comes back. So an indicator is looked at after a while, and built anew if
  // the watcher is there and has not taken it.
  void await_registration() {
    registration_check_ = g_timeout_add(
        registration_wait_ms_,
        +[](gpointer self) -> gboolean {
          static_cast<GtkTray*>(self)->registration_due();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void registration_due() {
    registration_check_ = 0;
    if (indicator_registered()) return;
    // Without a watcher the library registers by itself when one comes (its bus is there by
    // now); it is looked at again all the same, since a busy bus can hide the watcher.
    if (status_notifier_watcher_present()) {
      log::info(log::targets::shell, "tray indicator {} did not register with the StatusNotifier watcher: built again",
                indicator_id());
      const auto text = [](const char* t) { return std::string(t ? t : ""); };
      const std::string icon_name = text(app_indicator_get_icon(indicator_));
      const std::string theme_path = text(app_indicator_get_icon_theme_path(indicator_));
      const AppIndicatorStatus status = app_indicator_get_status(indicator_);
      abandon_indicator();
      make_indicator(icon_name, theme_path, status);
    }
    registration_wait_ms_ = std::min(registration_wait_ms_ * 2, kLongestRegistrationWaitMs);
    await_registration();
  }

  // An indicator needs a menu to be shown at all; an icon without one gets an empty one.
  void attach_indicator_menu() {
    if (!menu_) {
      menu_ = gtk_menu_new();
      g_object_ref_sink(menu_);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }

  void replace_menu(const std::optional<Menu>& menu) {
    GtkWidget* old = std::exchange(menu_, nullptr);
    if (menu) {
      // The one menu builder: a page's items answer to the page, the program's to its handlers.
      menu_ = build_popup_menu(*menu, app_);
      g_object_ref_sink(menu_);
      gtk_widget_show_all(menu_);
    }
    // The indicator lets go of the old menu before it goes.
    if (indicator_) attach_indicator_menu();
    if (old) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
  }

  void drop_menu() {
    if (!menu_) return;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }

  void show_title() {
    const std::string text = valid_utf8(options_.title.value_or(""));
    if (indicator_) app_indicator_set_label(indicator_, text.c_str(), "");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) gtk_status_icon_set_title(status_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void main_thread_only() const {
    if (!app_.on_main_thread()) throw Error("tray icons are changed on the main thread");
  }

  // The icon's image, or the generic one when it has none that can be shown.
  void show_status_image() {
    GdkPixbuf* pb = options_.icon ? pixbuf_of(*options_.icon) : nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (pb)
      gtk_status_icon_set_from_pixbuf(status_, pb);
    else
      gtk_status_icon_set_from_icon_name(status_, kGenericIcon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (pb) g_object_unref(pb);
  }

  void build_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_ = gtk_status_icon_new();
    if (!status_) throw Error("the tray icon could not be created");
    gtk_status_icon_set_name(status_, indicator_id().c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    show_status_image();
    g_signal_connect(status_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(status_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(status_, "popup-menu", G_CALLBACK(on_popup_key), this);
    show_tooltip();
    show_title();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(status_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void show_tooltip() {
    const std::string text = valid_utf8(tooltip());
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) gtk_status_icon_set_tooltip_text(status_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  bool popup(const GdkEvent* trigger) {
    if (!menu_) return false;
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), trigger);
    return true;
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
    static_cast<GtkTray*>(self)->pointer(ev, true);
    return TRUE;
  }

  static void on_popup_key(GtkStatusIcon*, guint, guint, gpointer self) {
    // The keyboard's menu key on a focused icon.
    static_cast<GtkTray*>(self)->popup(nullptr);
  }

  detail::AppCore& app_;
  TrayOptions options_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  GtkWidget* menu_ = nullptr;
  fs::path icon_file_;  // the indicator's image file we wrote last
  int icon_serial_ = 0;
  AppIndicator* indicator_ = nullptr;
  guint registration_check_ = 0;  // the look at whether the watcher took the indicator
  guint registration_wait_ms_ = kFirstRegistrationWaitMs;
  GtkStatusIcon* status_ = nullptr;
};

GtkTray& as_gtk(Tray& tray) {
  auto* t = dynamic_cast<GtkTray*>(&tray);
  if (!t) throw Error("not a tray icon of the GTK backend");
  return *t;
}

}  // namespace

namespace desktop {

std::shared_ptr<Tray> build_tray(detail::AppCore& app, TrayOptions options) {
  if (!gdk_display_get_default()) throw Error("no display for a tray icon");
  auto tray = std::make_shared<GtkTray>(app, std::move(options));
  tray->build();
  return tray;
}

std::optional<std::string> tray_host_missing() {
  if (status_notifier_host_present() || xembed_tray_present()) return std::nullopt;
  return "no system tray to hold the icon: no StatusNotifier host on the session bus and no XEmbed system tray "
         "on the display";
}

}  // namespace desktop

namespace desktop {

bool is_indicator(Tray& tray) { return as_gtk(tray).is_indicator(); }
GtkWidget* tray_menu(Tray& tray) { return as_gtk(tray).menu(); }
bool tray_pointer(Tray& tray, GdkEventButton* event, bool show_menu) { return as_gtk(tray).pointer(event, show_menu); }

TrayShown tray_shown(Tray& tray) { return as_gtk(tray).shown(); }

}  // namespace desktop

}  // namespace mirvak::shell::gtk
