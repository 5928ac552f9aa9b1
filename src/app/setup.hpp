#pragma once

// The setup hook, run once the window system is up: the main window gets its page, its app
// menu and its listener, the tray icon "mirvak-tray" is built, and the background tasks start.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/restaurant_context.hpp"
#include "core/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/builder.hpp"
#include "store/db.hpp"
#include "sync/health.hpp"

namespace mirvak::app {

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

}  // namespace mirvak::app
