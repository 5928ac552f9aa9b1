#pragma once

// The running application as the program sees it: windows by label, events to the web views,
// managed state, tray icons, exit and the main thread.
//
// Threads: the shell's main thread runs the event loop. Window, menu and tray building calls
// belong to it (setup hook, command handler, event handlers all run there). Calls marked
// "any thread" may be made from worker threads; they are posted to the main thread as needed.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "core/json_text.hpp"
#include "shell/app_config.hpp"
#include "shell/dialog.hpp"
#include "shell/plugin.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace mirvak::shell {

class Autostart;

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
    emit_json_text(event, core::page_json_text(payload));
  }
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    emit_json_text(event, core::page_json_text(payload));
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

}  // namespace mirvak::shell
