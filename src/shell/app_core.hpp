#pragma once

// What every backend's application is, apart from the platform: the registries of windows and
// tray icons, the checks on their labels and ids, the fan-out of window and menu events to the
// handlers, the plugins' moments around windows and exit, the road of a command call, and the
// rule for event texts that are not UTF-8. A backend derives from AppCore and supplies only the
// platform calls (make a window, make a tray icon, deliver an event to web views, post to the
// main thread, exit).
//
// Uses: the GTK backend's application and the headless one of the tests.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/builder.hpp"
#include "shell/framework/menu_bars.hpp"
#include "shell/plugins/host.hpp"
#include "shell/resources.hpp"

namespace mirvak::shell::detail {

class AppCore : public AppHandle {
 public:
  std::shared_ptr<Window> window(std::string_view label) const final;
  std::vector<std::shared_ptr<Window>> windows() const final;
  // Checks the thread, the label and that it is free, lets the plugins see the options, then
  // makes the window and registers it.
  std::shared_ptr<Window> create_window(const WindowOptions& options) final;
  // A name or payload that is not UTF-8 still goes out, its bad bytes replaced by U+FFFD.
  void emit_json_text(std::string_view event, std::string payload_json) final;
  void emit_json_text_to(std::string_view label, std::string_view event, std::string payload_json) final;
  // An icon without an image of its own shows the configured tray image.
  std::shared_ptr<Tray> build_tray(TrayOptions options) final;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) const final;
  bool on_main_thread() const final { return std::this_thread::get_id() == main_thread_; }
  const AppConfig& config() const final { return config_; }
  const std::vector<Plugin>& plugins() const final { return spec_.plugins; }

  const BuildSpec& spec() const { return spec_; }
  // Main thread. What the pages made; a web view's resources go with it.
  ResourceTable& resources() { return resources_; }
  // Main thread. The page menus the windows show as menu bars.
  MenuBars& menu_bars() { return menu_bars_; }
  // In build order.
  std::vector<std::shared_ptr<Tray>> trays() const;
  // Main thread. Takes the icon away (hidden at once, gone with its last holder) and frees its
  // id; false when no icon has it.
  bool remove_tray(std::string_view id);
  // What an icon without an image of its own shows: the configured tray image, if any.
  std::optional<Image> default_tray_image() const;

  // The windows and the tray icon of the configuration. A configured icon that cannot be built
  // is only a warning.
  void create_configured();
  // Main thread. The window is gone: its label is free again and its page's resources are
  // dropped.
  void window_gone(const Window& window);
  // Main thread. Every application-wide handler gets the window's event; one that throws is
  // logged and the others still run.
  void window_event(Window& window, const WindowEvent& event);
  // Main thread. Every menu handler (the builder's, then the tray icons') gets the item's id.
  void menu_event(const std::string& id);
  // Main thread. The user chose the item: a page's item runs its own action, any other goes to
  // menu_event.
  void menu_item_activated(const MenuItem& item);
  // Main thread. A call from a page, answered exactly once.
  void command(CommandCall call);
  // Main thread. The plugins' moment before the application ends (saves the window state).
  void before_exit();

 protected:
  // The constructing thread is the main thread.
  AppCore(BuildSpec spec, AppConfig config);

  // Platform calls. Main thread; the checks have passed.
  virtual std::shared_ptr<Window> make_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Tray> make_tray(TrayOptions options) = 0;
  // To the web views of these windows (some may have been destroyed meanwhile). The texts are
  // UTF-8.
  virtual void deliver_event(const std::vector<std::shared_ptr<Window>>& targets, const std::string& event,
                             const std::string& payload_json) = 0;

  std::shared_ptr<void> state_of(std::type_index type) const final;

 private:
  BuildSpec spec_;
  AppConfig config_;
  std::thread::id main_thread_;
  PluginHost plugin_host_;
  ResourceTable resources_;
  MenuBars menu_bars_{*this};

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::vector<std::shared_ptr<Tray>> trays_;
  std::vector<MenuEventHandler> tray_menu_handlers_;
};

}  // namespace mirvak::shell::detail
