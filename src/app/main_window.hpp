#pragma once

// The main window once the window system is up: its page, its app menu, the kiosk events,
// the tray icon "mirvak-tray" and its handlers, and the start of the background tasks.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/restaurant_context.hpp"
#include "core/runtime.hpp"
#include "shell/builder.hpp"
#include "store/db.hpp"
#include "sync/health.hpp"

namespace mirvak::app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kTrayTooltipWithoutHealth = "Mirvak POS";
inline constexpr std::string_view kKioskFullscreenEvent = "kiosk:fullscreen";
inline constexpr std::string_view kKioskCloseRequestedEvent = "kiosk:close-requested";

// What start-up hands to the setup hook.
struct SetupContext {
  std::string pos_url;
  std::string device_id;
  store::DbHandle db;
  std::shared_ptr<sync::HealthHandle> health;
  std::shared_ptr<core::RestaurantContext> restaurant;
  bool autostart = false;
  // Besides the front end's: the origins whose pages may write to the LAN hub cross-site.
  std::vector<std::string> page_origins;
};

// The long-running tasks that setup_app starts, in this order; an empty one is not started.
struct BackgroundTasks {
  using Start = std::function<void(shell::AppHandle&, const SetupContext&)>;
  Start sync_daemon;
  Start connectivity_probe;
  Start lan_server;
};
// The real tasks, on the process's asynchronous runtime.
BackgroundTasks runtime_tasks();
// Starts each task that is set, in order, logging the start of the first two.
void start_background_tasks(shell::AppHandle& app, const SetupContext& ctx, const BackgroundTasks& tasks);
// The runtime the background tasks run on; stopped when the process ends.
core::Runtime& background_runtime();

// Runs once on the main thread when the event loop is ready. Throws when the app menu cannot
// be made or set; a tray that cannot be built is only logged.
void setup_app(shell::AppHandle& app, const SetupContext& ctx,
               const BackgroundTasks& tasks = runtime_tasks());

// The application-wide handlers, added to the builder before the application is built:
// handle_window_event, and handle_tray_menu_event for every menu (tray and app menu alike).
void install_handlers(shell::Builder& builder);

// Submenus "Mirvak POS" (About, separator, quit) and "View" (toggle-kiosk, reload-pos).
shell::Menu app_menu();
// tray-show, tray-reload, separator, tray-quit.
shell::Menu tray_menu();

// A close request of "main" is refused and reported as "kiosk:close-requested".
void handle_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event);
// The main window's own listener: after each resize, "kiosk:fullscreen" with its state.
void handle_main_window_event(shell::AppHandle& app, const shell::WindowEvent& event);
// A left click, on its release, shows the main window.
void handle_tray_icon_event(shell::AppHandle& app, shell::Tray& tray, const shell::TrayIconEvent& event);
// The tray ids, and the app menu's: "quit" ends with 0 like "tray-quit", "toggle-kiosk" is the
// kiosk toggle, "reload-pos" is the tray's "Reload".
void handle_tray_menu_event(shell::AppHandle& app, const std::string& id);
// Shows, un-minimizes and focuses the main window; results ignored.
void show_main_window(shell::AppHandle& app);
// Whether a notification area holds the "mirvak-tray" icon now; false without the icon.
bool tray_icon_docked(shell::AppHandle& app);


}  // namespace mirvak::app
