#pragma once

// The desktop shell as the rest of the program sees it: windows with their web views, menus,
// tray icons, events to the pages, managed state, plugins and the command handler. No GTK here;
// the backends live in gtk/ (the real window system) and headless/ (tests only).
//
// Threads: the shell's main thread runs the event loop. Window, menu and tray building calls
// belong to it (setup hook, command handler, event handlers all run there). Calls marked
// "any thread" may be made from worker threads; they are posted to the main thread as needed.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "shell/app_config.hpp"
#include "shell/permissions.hpp"

namespace mirvak::shell {

class AppHandle;
class Window;
class Tray;

// ---------------------------------------------------------------- geometry, monitors

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A monitor in desktop coordinates, physical pixels.
struct Monitor {
  std::optional<std::string> name;  // none when the platform gives the monitor no name
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// ---------------------------------------------------------------- menus

struct MenuEntry;

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;  // "Ctrl+Shift+Q", "F11"
  // Set: a check item, ticked (true) or not.
  std::optional<bool> checked;
  // Shown beside the label.
  std::optional<Image> icon;
  // Set: the activation runs this and reaches none of the program's menu handlers (the items a
  // page made answer to the page). Unset: the handlers get the id.
  std::function<void()> on_activate;
};

struct Submenu {
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> items;
};

// One entry of a menu: an item, a predefined separator or About item, or a submenu.
struct MenuEntry {
  enum class Kind { Item, Separator, About, Submenu };

  MenuEntry(MenuItem item);    // NOLINT(google-explicit-constructor): menus read as lists
  MenuEntry(Submenu submenu);  // NOLINT(google-explicit-constructor)
  static MenuEntry separator();
  // The platform's About item; it opens an about box of the application's name and version.
  static MenuEntry about(std::string label);

  Kind kind = Kind::Item;
  MenuItem item;                   // Item: all fields; About and Submenu: label (and enabled)
  std::vector<MenuEntry> children;  // Submenu only

 private:
  MenuEntry() = default;
};

struct Menu {
  std::vector<MenuEntry> items;
};

// Every menu event of the application (window menus and tray menus alike), with the item id.
using MenuEventHandler = std::function<void(AppHandle&, const std::string& id)>;

// ---------------------------------------------------------------- window events

enum class WindowEventKind {
  Resized,             // size: new inner size
  Moved,               // position: new outer position
  Focused,             // focused: gained (true) or lost (false)
  CloseRequested,      // a handler may call prevent_close()
  Destroyed,           // the window is gone; the label is free again
  ScaleFactorChanged,  // scale_factor, size
  ThemeChanged,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind);

  WindowEventKind kind;
  PhysicalSize size;
  PhysicalPosition position;
  bool focused = false;
  double scale_factor = 1.0;

  // CloseRequested only: refuse the close. Copies of the event share the decision.
  void prevent_close() const;
  bool close_prevented() const;

 private:
  std::shared_ptr<std::atomic<bool>> prevented_;
};

using WindowEventListener = std::function<void(const WindowEvent&)>;
// Application-wide: every event of every window, after the window's own listeners.
using WindowEventHandler = std::function<void(AppHandle&, Window&, const WindowEvent&)>;
using ListenerId = std::uint64_t;

// ---------------------------------------------------------------- windows

enum class Theme { Light, Dark };

// Options of a window created at run time. Position and size are logical.
struct WindowOptions : WindowConfig {
  std::optional<LogicalPosition> position;
  // Whether remembered window state may set full screen and decorations too. Off for a window
  // whose creator decides them each time; its remembered size and position still apply.
  bool restore_modes = true;
};

// A web-view window; its single web view carries the same label. Main thread only.
// Operations that fail throw core::Error whose text is the window system's message; every
// operation on a destroyed window fails.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // Runs a script in the web view; the result is not awaited.
  virtual void eval(const std::string& script) = 0;
  // Loads the address in place of the page shown now, which does not stay in the history; the
  // load is not awaited.
  virtual void navigate(const std::string& url) = 0;
  // The address the web view shows now.
  virtual std::string url() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void set_focus() = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_position(PhysicalPosition position) = 0;
  virtual void set_size(PhysicalSize inner_size) = 0;
  virtual void set_decorations(bool decorations) = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_resizable() const = 0;
  virtual std::string title() const = 0;

  virtual PhysicalSize inner_size() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  virtual PhysicalPosition inner_position() const = 0;
  virtual PhysicalPosition outer_position() const = 0;
  virtual double scale_factor() const = 0;

  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // In the order the platform enumerates them.
  virtual std::vector<Monitor> available_monitors() const = 0;

  // The window's own menu bar (other windows keep theirs).
  virtual void set_menu(const Menu& menu) = 0;
  // Whether the window shows a menu bar.
  virtual bool has_menu() const = 0;
  // Opens the menu as a popup at the pointer, or with its corner at `at` (physical pixels from
  // the top-left corner of the web view). A popup open before closes. Throws Error "window
  // {label} is not shown" for a hidden window.
  virtual void popup_menu(const Menu& menu, std::optional<PhysicalPosition> at) = 0;

  // The web view inside the window: where its top-left corner lies in the window's inner area,
  // and its size, physical pixels.
  virtual PhysicalPosition webview_position() const = 0;
  virtual PhysicalSize webview_size() const = 0;
  // Opens the web view's inspector, or closes it when open. Only a build with developer tools
  // enables the inspector; elsewhere the call does nothing visible.
  virtual void toggle_devtools() = 0;
  // The pointer in desktop coordinates, physical pixels.
  virtual PhysicalPosition cursor_position() const = 0;
  // Hands the window to the window manager to be moved with the pointer, from the press of the
  // button held down now. False, and nothing happens, when no button is held down.
  virtual bool start_dragging() = 0;
  // What the desktop's theme preference makes the window: light or dark; none when unknown.
  virtual std::optional<Theme> theme() const = 0;

  virtual ListenerId on_event(WindowEventListener listener) = 0;
  virtual void remove_listener(ListenerId id) = 0;

  // Asks to close: CloseRequested goes to the handlers, which may refuse it.
  virtual void close() = 0;
  // Ends the window without asking.
  virtual void destroy() = 0;
};

// ---------------------------------------------------------------- tray

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;       // Click, DoubleClick
  MouseButtonState state = MouseButtonState::Up;  // Click
  PhysicalPosition position;
};

using TrayIconEventHandler = std::function<void(AppHandle&, Tray&, const TrayIconEvent&)>;

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  std::optional<Image> icon;
  // Text shown beside the icon where the notification area shows texts; none for none.
  std::optional<std::string> title;
  // Where an indicator's image files go; none for a private folder under the runtime folder.
  std::optional<std::string> temp_dir_path;
  // Like every menu handler, application-wide: it receives the events of every menu.
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Any thread.
  virtual void set_tooltip(const std::string& tooltip) = 0;
  virtual std::string tooltip() const = 0;
  // Main thread. Whether a notification area holds the icon now. An icon that none holds
  // waits and docks when one comes up.
  virtual bool is_docked() const = 0;

  // Main thread: what a page changes on an icon it made. An icon given no image shows the
  // platform's generic one; one given no menu has none.
  virtual void set_icon(std::optional<Image> icon) = 0;
  virtual void set_menu(std::optional<Menu> menu) = 0;
  virtual void set_title(std::optional<std::string> title) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_menu_on_left_click(bool on_left) = 0;
  // Images written from now on go there.
  virtual void set_temp_dir_path(std::optional<std::string> path) = 0;
};

// ---------------------------------------------------------------- commands

// The JSON text that goes to a page. A stored text that is not UTF-8 must not cost the whole
// reply or event: bad bytes become U+FFFD.
template <typename Json>
std::string page_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The arguments of a command call: JSON (as the page sent it) or raw bytes.
class Payload {
 public:
  Payload();  // JSON null
  // Throws Error when the text is not JSON.
  static Payload from_json_text(std::string text);
  static Payload from_json(const nlohmann::json& value);
  static Payload from_bytes(std::vector<std::uint8_t> bytes);

  bool is_bytes() const { return is_bytes_; }
  // The JSON text exactly as sent; empty for bytes. Decode records from this text when
  // repeated members matter (the parsed value keeps only the last of them).
  const std::string& json_text() const { return text_; }
  // The parsed value; null for bytes.
  const nlohmann::json& json() const { return value_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  bool is_bytes_ = false;
  std::string text_;
  nlohmann::json value_;
  std::vector<std::uint8_t> bytes_;
};

// The answer to a call: a JSON reply text, or an error text that the page's call rejects with.
struct Reply {
  bool ok = false;
  std::string text;
  bool operator==(const Reply&) const = default;
};

// Answers a call exactly once; later answers are ignored. Copies share the call.
class Responder {
 public:
  explicit Responder(std::function<void(Reply)> deliver);
  void resolve(std::string json_text);
  void resolve(const nlohmann::json& value);
  void resolve(const nlohmann::ordered_json& value);
  void reject(std::string error_text);
  bool answered() const;
  // The handler has handed the call to work that answers it later (from any thread).
  void defer();
  bool deferred() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Payload payload;
  std::string window_label;  // the calling web view
  std::string url;           // the calling page's address
  std::string origin;        // its scheme://host[:port]; empty when it has none
  Responder responder;
};

// Returns whether it handled the call. A handled call has been answered; one not handled
// must not be answered: the shell answers "Command {name} not found".
using CommandHandler = std::function<bool(AppHandle&, CommandCall&)>;

// ---------------------------------------------------------------- plugins

using SecondInstanceCallback =
    std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
  std::string name;
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  SecondInstanceCallback on_second_instance;  // "single-instance" only
};

namespace plugins {
// The settings each plugin is registered with.
Plugin single_instance(SecondInstanceCallback callback);
Plugin shell();
Plugin dialog();
Plugin process();
Plugin updater();
// File ".window-state.json", all six kinds of state, no window excluded.
Plugin window_state();
Plugin autostart(std::vector<std::string> launch_args);
}  // namespace plugins

// Start at login for this program (the "autostart" plugin). Each operation throws Error.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // The registration is there and switched on.
  virtual bool is_enabled() const = 0;
  // Enabled, and the program it names is there to be run: what the next login will do.
  virtual bool starts_at_login() const = 0;
  // Registers the program with the plugin's launch arguments.
  virtual void enable() = 0;
  virtual void disable() = 0;
};

enum class MessageKind { Info, Warning, Error };

// A message box of the "dialog" plugin.
struct MessageDialog {
  std::string title;    // empty: the product name
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string window_label;  // the window it belongs to; empty for none
};

// ---------------------------------------------------------------- the application

// The running application. Shared: tasks may keep a shared_ptr from shared().
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  std::shared_ptr<AppHandle> shared() { return shared_from_this(); }

  // Any thread. The window that carries the label now, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // Any thread. In creation order.
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  // Main thread. Throws Error (label taken, or the window system's message).
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;

  // Any thread: to every web view, delivered through the main thread. The payload text is
  // sent as it stands, so member order is kept.
  virtual void emit_json_text(std::string_view event, std::string payload_json) = 0;
  // Any thread: to the web view of that label only (nothing when it does not exist).
  virtual void emit_json_text_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
  void emit(std::string_view event, const nlohmann::json& payload) {
    emit_json_text(event, page_json_text(payload));
  }
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    emit_json_text(event, page_json_text(payload));
  }

  // Any thread. The managed state of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(std::type_index(typeid(T))));
  }

  // Main thread. Throws Error when the icon cannot be built (no notification area ...).
  virtual std::shared_ptr<Tray> build_tray(TrayOptions options) = 0;
  // Any thread.
  virtual std::shared_ptr<Tray> tray_by_id(std::string_view id) const = 0;
  // Main thread. Why no notification area could hold a tray icon now (the desktop runs no
  // tray of either kind); none when one can.
  virtual std::optional<std::string> tray_host_missing() const { return std::nullopt; }

  // Any thread. The event loop ends and the process exits with the code.
  virtual void exit(int code) = 0;
  // Main thread. Ends this process and starts the program again with the same arguments
  // ("process" plugin). Throws Error when the new program cannot be started.
  virtual void restart();
  // Main thread. Hands an address to the desktop's default handler (the "shell" plugin's
  // opener): xdg-open, spawned without a shell, never waited for. The caller checks the scheme.
  virtual void open_with_desktop(const std::string& url);
  // Main thread. Shows the message box without waiting for it to be dismissed.
  virtual void show_message(const MessageDialog& dialog);
  // The "autostart" plugin's facility; throws Error when the plugin is not registered.
  std::shared_ptr<Autostart> autostart() const;
  // Any thread. Always queued: fn runs later on the main thread.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  virtual const AppConfig& config() const = 0;
  // The plugins in registration order.
  virtual const std::vector<Plugin>& plugins() const = 0;
  const Plugin* plugin(std::string_view name) const;

 protected:
  virtual std::shared_ptr<void> state_of(std::type_index type) const = 0;
};

// Runs once on the main thread when the loop is ready, after the configured windows exist.
// An exception ends the application (see App::run).
using SetupHook = std::function<void(AppHandle&)>;

// Everything a builder gathered, handed to a backend.
struct BuildSpec {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;  // in order
  std::vector<Plugin> plugins;                                             // in order
  CommandHandler command_handler;
  OwnCommandGate own_command_gate;
  SetupHook setup;
  std::vector<WindowEventHandler> window_event_handlers;
  std::vector<MenuEventHandler> menu_event_handlers;
};

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Runs the event loop on this (the main) thread and ends the process with the exit code
  // asked for. A failing setup hook ends it by throwing core::Error
  // "Failed to setup app: error encountered during setup hook: {}" out of run().
  [[noreturn]] virtual void run() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<App> build(BuildSpec spec, AppConfig config) = 0;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend = nullptr);

  // Registers managed state, one per type; a second value of a type replaces the first.
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& plugin(Plugin plugin);
  Builder& command_handler(CommandHandler handler);
  // The origins, besides the application's own, whose top pages may call the handler's
  // commands; without this call only the application's own pages may.
  Builder& own_command_origins(const std::vector<std::string>& origins);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);

  const BuildSpec& spec() const { return spec_; }
  // What a backend builds from; leaves the builder empty.
  BuildSpec take_spec();

  // Builds the windows of the configuration. Throws Error on failure (no backend, no
  // display, ...). A second instance handed over to the first ends the process with 0 here.
  std::unique_ptr<App> build(AppConfig config);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<Backend> backend_;
  BuildSpec spec_;
};

// ---------------------------------------------------------------- helpers

// scheme://host[:port] of an address, the port only when not the scheme's default; empty
// when the address has no host.
std::string origin_of(std::string_view url);

// The modal error box: caption "Mirvak POS — {title}", error icon, OK button, kept above.
// Written to stderr as well; stderr alone without a display, or when MIRVAK_ERROR_BOX=stderr.
// Returns when dismissed. Defined by the GTK backend (mirvak_shell_gtk).
void show_error_box(const std::string& title, const std::string& message);
// The package of the web-view runtime the window system needs, for the hint of a start-up
// failure. Defined by the GTK backend.
std::string_view web_view_runtime_package();

}  // namespace mirvak::shell
