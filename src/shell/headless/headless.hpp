#pragma once

// An in-process shell for tests. Windows are records, monitors are what the test gives,
// emitted events are recorded, command calls are made directly, and any window operation or
// the tray build can be made to fail.
//
// The thread that builds the app is its main thread. run_on_main_thread and emits from other
// threads are queued; pump() (or wait_for*) runs the queue on the main thread. Window events
// caused by operations (set_fullscreen -> Resized, close -> CloseRequested) are queued as the
// real window system would deliver them; invoke() pumps once the handler has answered.
//
//   auto app = headless::build(builder, config);
//   app->start();                               // the setup hook
//   auto reply = app->invoke("toggle_kiosk");   // Reply{ok, text}
//   app->events_named("kiosk:fullscreen");

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/app_core.hpp"
#include "shell/window_core.hpp"

namespace mirvak::shell::headless {

class HeadlessApp;

struct EmittedEvent {
  std::string name;
  std::string payload_text;
  std::vector<std::string> windows;  // labels of the web views it reached
  nlohmann::ordered_json payload() const { return nlohmann::ordered_json::parse(payload_text); }
};

// A menu a window opened as a popup.
struct ShownPopup {
  Menu menu;
  std::optional<PhysicalPosition> at;  // none: at the pointer
};

struct Options {
  std::vector<Monitor> monitors = {Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, 1.0}};
  // build_tray throws an Error with this text.
  std::optional<std::string> tray_failure;
  // What tray_host_missing answers; icons built meanwhile start undocked.
  std::optional<std::string> tray_host_missing;
};

class HeadlessWindow final : public detail::WindowCore {
 public:
  HeadlessWindow(HeadlessApp& app, WindowOptions options);

  // ---- Window
  void eval(const std::string& script) override;
  void navigate(const std::string& url) override;
  std::string url() const override;
  void show() override;
  void hide() override;
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void unmaximize() override;
  void set_focus() override;
  void set_fullscreen(bool fullscreen) override;
  void set_title(const std::string& title) override;
  void set_position(PhysicalPosition position) override;
  void set_size(PhysicalSize inner_size) override;
  void set_decorations(bool decorations) override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  bool is_fullscreen() const override;
  bool is_decorated() const override;
  bool is_resizable() const override;
  std::string title() const override;
  PhysicalSize inner_size() const override;
  PhysicalSize outer_size() const override;
  PhysicalPosition inner_position() const override;
  PhysicalPosition outer_position() const override;
  double scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> available_monitors() const override;
  void set_menu(const Menu& menu) override;
  PhysicalPosition webview_position() const override;
  PhysicalSize webview_size() const override;
  void toggle_devtools() override;
  PhysicalPosition cursor_position() const override;
  bool start_dragging() override;
  std::optional<Theme> theme() const override;
  bool has_menu() const override;
  void popup_menu(const Menu& menu, std::optional<PhysicalPosition> at) override;
  void close() override;
  void destroy() override;

  // ---- what the test sees and does (destroyed(), listener_count() and dispatch() are the
  // core's)
  // Makes the operation of that name (the method's name: "eval", "set_fullscreen",
  // "available_monitors", "set_menu", "url", ...) throw an Error with this text.
  void fail(const std::string& operation, std::string message);
  void clear_failures();
  const WindowOptions& options() const { return options_; }
  // Scripts given to eval, in order.
  const std::vector<std::string>& scripts() const { return scripts_; }
  // Addresses given to navigate, in order. The page's url() stays as it was.
  const std::vector<std::string>& navigations() const { return navigations_; }
  // The last menu set, if any.
  const std::optional<Menu>& menu() const { return menu_; }
  // How many times a menu bar was set.
  std::size_t menu_sets() const { return menu_sets_; }
  // The popups opened, in order.
  const std::vector<ShownPopup>& popups() const { return popups_; }
  // Where the web view lies in the window; until set, it fills the inner area from 0,0.
  void set_webview_bounds(PhysicalPosition position, PhysicalSize size) { webview_bounds_ = {position, size}; }
  bool devtools_open() const { return devtools_open_; }
  // The button of each move started by start_dragging, in order.
  const std::vector<MouseButton>& drags() const { return drags_; }
  // The page navigated on its own.
  void set_url(std::string url) { url_ = std::move(url); }
  // What the user does; events are delivered at once (we are the main thread).
  void user_close();  // title-bar button: closes unless a handler refuses
  void user_resize(PhysicalSize inner_size);
  void user_move(PhysicalPosition position);
  void user_focus(bool focused);
  void user_scale(double scale_factor);

 private:
  friend class HeadlessApp;
  // Also throws what fail() set for the operation.
  void check(std::string_view operation) const override;
  void post_event(WindowEvent event);
  void resized();
  void finish_destroy();

  HeadlessApp& app_;
  WindowOptions options_;
  std::string url_;
  std::string title_;
  bool visible_, minimized_ = false, maximized_, focused_, fullscreen_, decorated_, resizable_;
  PhysicalPosition position_;
  PhysicalSize size_;             // restored inner size
  double scale_ = 1.0;
  std::vector<std::string> scripts_;
  std::vector<std::string> navigations_;
  std::optional<Menu> menu_;
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> webview_bounds_;
  bool devtools_open_ = false;
  std::vector<MouseButton> drags_;
  std::size_t menu_sets_ = 0;
  std::vector<ShownPopup> popups_;
  std::map<std::string, std::string, std::less<>> failures_;
};

class HeadlessTray final : public Tray {
 public:
  HeadlessTray(HeadlessApp& app, TrayOptions options);
  const std::string& id() const override { return options_.id; }
  void set_tooltip(const std::string& tooltip) override;
  std::string tooltip() const override;
  bool is_docked() const override;
  void set_icon(std::optional<Image> icon) override;
  void set_menu(std::optional<Menu> menu) override;
  void set_title(std::optional<std::string> title) override;
  void set_visible(bool visible) override;
  void set_menu_on_left_click(bool on_left) override;
  void set_temp_dir_path(std::optional<std::string> path) override;

  // What the icon shows now: the options it was built with, changed by every setter since.
  const TrayOptions& options() const { return options_; }
  bool visible() const { return visible_; }
  // How often its menu was set after the build.
  int menu_changes() const { return menu_changes_; }
  // A tray took the icon in (true) or went away (false).
  void set_docked(bool docked);
  // Every tooltip the icon has shown, the first included.
  std::vector<std::string> tooltips() const;
  // Pointer events as the user makes them.
  void icon_event(const TrayIconEvent& event);
  void click(MouseButton button, MouseButtonState state);

 private:
  HeadlessApp& app_;
  TrayOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> tooltips_;
  bool docked_;
  bool visible_ = true;
  int menu_changes_ = 0;
};

class HeadlessApp final : public detail::AppCore {
 public:
  HeadlessApp(BuildSpec spec, AppConfig config, Options options);
  ~HeadlessApp() override;

  // ---- AppHandle: what the core leaves to a backend
  std::optional<std::string> tray_host_missing() const override;
  // Saves the window state (the plugin's moment at exit) when called on the main thread.
  void exit(int code) override;
  // Recorded, not carried out.
  void restart() override;
  void open_with_desktop(const std::string& url) override;
  void show_message(const MessageDialog& dialog) override;
  void run_on_main_thread(std::function<void()> fn) override;

  // ---- driving it
  // Runs the setup hook, once; throws Error "Failed to setup app: ..." when it fails.
  void start();
  bool started() const { return started_; }
  // Runs queued main-thread work until the queue is empty; answers how many ran.
  std::size_t pump();
  // Pumps until pred() holds or the time is up; answers pred().
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the count-th event of that name (1 = the first).
  bool wait_for_event(const std::string& name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A command call from the page of `label` (its current address unless `url` is given),
  // answered synchronously through the command handler.
  Reply invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
               const std::string& label = "main", std::optional<std::string> url = std::nullopt);
  Reply invoke_payload(const std::string& name, Payload payload, const std::string& label = "main",
                       std::optional<std::string> url = std::nullopt);

  // Recorded emits, in order.
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& name) const;
  void clear_events();

  void set_monitors(std::vector<Monitor> monitors);
  // The pointer, desktop coordinates, and the button held down (none: no button).
  void set_pointer(PhysicalPosition position, std::optional<MouseButton> held = std::nullopt);
  // What the desktop's theme preference says; none (unknown) until set.
  void set_theme(std::optional<Theme> theme) { theme_ = theme; }
  const std::vector<Monitor>& monitors() const { return options_.monitors; }
  void fail_tray_build(std::optional<std::string> message) { options_.tray_failure = std::move(message); }
  // create_window throws an Error with this text.
  void fail_create_window(std::optional<std::string> message) { create_failure_ = std::move(message); }
  // Delivering an event to the web views throws an Error with this text.
  void fail_event_delivery(std::optional<std::string> message);

  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;
  std::shared_ptr<HeadlessTray> headless_tray(std::string_view id) const;
  std::vector<std::string> tray_ids() const;

  std::optional<int> exit_code() const;
  int restarts() const;
  std::vector<std::string> opened_urls() const;
  std::vector<MessageDialog> messages() const;
  // The user chooses the enabled item of that id (at any depth) in the menu, as a click on it
  // would; false when the menu has no such item.
  bool choose_menu_item(const Menu& menu, const std::string& id);
  // Pumps until exit() was asked for; answers the code, or none when the time ran out.
  std::optional<int> run_until_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));


 protected:
  std::shared_ptr<Window> make_window(const WindowOptions& options) override;
  std::shared_ptr<Tray> make_tray(TrayOptions options) override;
  // Recorded with the labels of the windows it reached.
  void deliver_event(const std::vector<std::shared_ptr<Window>>& targets, const std::string& event,
                     const std::string& payload_json) override;

 private:
  friend class HeadlessWindow;
  friend class HeadlessTray;

  Options options_;
  bool started_ = false;
  std::optional<std::string> create_failure_;
  std::optional<std::string> delivery_failure_;  // under mutex_
  PhysicalPosition pointer_;
  std::optional<MouseButton> held_button_;
  std::optional<Theme> theme_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::vector<std::string> opened_urls_;
  std::vector<MessageDialog> messages_;
};

class Backend final : public shell::Backend {
 public:
  explicit Backend(Options options = {}) : options_(std::move(options)) {}
  // The App's handle() is the HeadlessApp; run() starts it, pumps until exit and ends the
  // process with the exit code.
  std::unique_ptr<App> build(BuildSpec spec, AppConfig config) override;

 private:
  Options options_;
};

// The usual way in: builds the app from the builder's gathering (the configured windows
// exist afterwards; the setup hook has not run yet).
std::shared_ptr<HeadlessApp> build(Builder& builder, AppConfig config, Options options = {});
std::shared_ptr<HeadlessApp> build(BuildSpec spec, AppConfig config, Options options = {});

}  // namespace mirvak::shell::headless
