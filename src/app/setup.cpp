#include "app/setup.hpp"

#include "app/main_window.hpp"
#include "app/menus.hpp"
#include "core/log.hpp"
#include "lan/lan_task.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/origin.hpp"
#include "shell/window.hpp"
#include "sync/connectivity.hpp"
#include "sync/sync.hpp"

namespace mirvak::app {

namespace log = core::log;

void install_handlers(shell::Builder& builder) {
  builder.on_window_event(&handle_window_event);
  // One application-wide handler: the app menu keeps working when the tray cannot be built.
  builder.on_menu_event(&handle_tray_menu_event);
}

core::Runtime& background_runtime() {
  // Made on first use, after the store and the shell: destroyed (and so stopped, its tasks
  // ended) before them when the process exits.
  static core::Runtime runtime;
  return runtime;
}

BackgroundTasks runtime_tasks() {
  BackgroundTasks tasks;
  tasks.sync_daemon = [](shell::AppHandle& app, const SetupContext& ctx) {
    sync::start_sync_daemon(shell::app_event_sink(app.shared()), ctx.health, ctx.db, background_runtime());
  };
  tasks.connectivity_probe = [](shell::AppHandle& app, const SetupContext& ctx) {
    sync::start_connectivity_probe(shell::app_event_sink(app.shared()), sync::probe_address(ctx.pos_url),
                                   ctx.health, background_runtime());
  };
  // It logs its own start.
  tasks.lan_server = [](shell::AppHandle& app, const SetupContext& ctx) {
    std::vector<std::string> trusted = ctx.page_origins;
    if (std::string own = shell::origin_of(app.config().frontend_url); !own.empty()) trusted.push_back(std::move(own));
    lan::LanState state{ctx.device_id, ctx.db, ctx.restaurant, lan::OriginPolicy(std::move(trusted)), {}};
    lan::start_lan_task(background_runtime(), shell::app_event_sink(app.shared()), std::move(state));
  };
  return tasks;
}

void start_background_tasks(shell::AppHandle& app, const SetupContext& ctx, const BackgroundTasks& tasks) {
  if (tasks.sync_daemon) {
    tasks.sync_daemon(app, ctx);
    log::info(log::targets::app, "sync daemon started");
  }
  if (tasks.connectivity_probe) {
    tasks.connectivity_probe(app, ctx);
    log::info(log::targets::app, "connectivity probe started");
  }
  if (tasks.lan_server) tasks.lan_server(app, ctx);
}

void setup_app(shell::AppHandle& app, const SetupContext& ctx, const BackgroundTasks& tasks) {
  if (auto main = app.window(kMainLabel)) {
    // The result is not awaited: a page that fails to load is replaced by the window's error page.
    log::ignoring_errors(log::targets::app, "load the POS page", [&] { main->navigate(ctx.pos_url); });
    main->set_menu(app_menu());
    main->on_event([&app](const shell::WindowEvent& e) { handle_main_window_event(app, e); });
    if (ctx.autostart) {
      log::ignoring_errors(log::targets::app, "hide the main window", [&] { main->hide(); });
      log::info(log::targets::app, "launched via autostart — starting hidden in tray");
    }
  }

  try {
    shell::TrayOptions tray;
    tray.id = std::string(sync::kTrayId);
    tray.menu = tray_menu();
    // The lock is held only for the copy.
    auto health = app.state<sync::HealthHandle>();
    tray.tooltip = health ? health->snapshot().tooltip : std::string(kTrayTooltipWithoutHealth);
    tray.menu_on_left_click = false;
    tray.on_icon_event = &handle_tray_icon_event;
    app.build_tray(std::move(tray));
    // The icon waits and docks when a tray comes up; until then a hidden window has no way back
    // but a second launch.
    if (auto missing = app.tray_host_missing()) log::warn(log::targets::app, "system tray build failed: {}", *missing);
  } catch (const std::exception& e) {
    log::warn(log::targets::app, "system tray build failed: {}", core::error_text(e));
  }

  start_background_tasks(app, ctx, tasks);
}

}  // namespace mirvak::app
