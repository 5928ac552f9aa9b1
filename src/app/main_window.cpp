#include "app/main_window.hpp"

#include "commands/desktop_commands.hpp"
#include "core/log.hpp"
#include "lan/lan_task.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/origin.hpp"
#include "sync/connectivity.hpp"
#include "sync/sync.hpp"

namespace mirvak::app {

namespace log = core::log;
using shell::MenuEntry;
using shell::MenuItem;
using shell::Submenu;

namespace {

template <typename F>
void ignoring_failure(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // The caller has nothing to do about it.
  }
}

void emit_ignoring_failure(shell::AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  ignoring_failure([&] { app.emit(event, payload); });
}

}  // namespace

shell::Menu app_menu() {
  MenuEntry about = MenuEntry::about("About Mirvak POS");
  MenuEntry quit = MenuItem{"quit", "Quit", true, "Ctrl+Shift+Q"};
  MenuEntry separator = MenuEntry::separator();
  MenuEntry app_submenu = Submenu{"Mirvak POS", true, {about, separator, quit}};
  MenuEntry kiosk = MenuItem{"toggle-kiosk", "Toggle Fullscreen", true, "F11"};
  MenuEntry reload = MenuItem{"reload-pos", "Reload POS", true, "Ctrl+Shift+R"};
  MenuEntry view_submenu = Submenu{"View", true, {kiosk, reload}};
  return shell::Menu{{app_submenu, view_submenu}};
}

shell::Menu tray_menu() {
  MenuEntry show = MenuItem{"tray-show", "Show POS", true, std::nullopt};
  MenuEntry reload = MenuItem{"tray-reload", "Reload", true, std::nullopt};
  MenuEntry separator = MenuEntry::separator();
  MenuEntry quit = MenuItem{"tray-quit", "Quit Mirvak POS", true, std::nullopt};
  return shell::Menu{{show, reload, separator, quit}};
}

void handle_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event) {
  if (window.label() != kMainLabel || event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  emit_ignoring_failure(app, kKioskCloseRequestedEvent, nullptr);
}

void handle_main_window_event(shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::Resized) return;
  bool fullscreen = false;
  if (auto main = app.window(kMainLabel)) ignoring_failure([&] { fullscreen = main->is_fullscreen(); });
  emit_ignoring_failure(app, kKioskFullscreenEvent, fullscreen);
}

void show_main_window(shell::AppHandle& app) {
  auto main = app.window(kMainLabel);
  if (!main) return;
  ignoring_failure([&] { main->show(); });
  ignoring_failure([&] { main->unminimize(); });
  ignoring_failure([&] { main->set_focus(); });
}

bool tray_icon_docked(shell::AppHandle& app) {
  auto tray = app.tray_by_id(sync::kTrayId);
  bool docked = false;
  if (tray) ignoring_failure([&] { docked = tray->is_docked(); });
  return docked;
}

void handle_tray_icon_event(shell::AppHandle& app, shell::Tray&, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::MouseButtonState::Up)
    show_main_window(app);
}

void handle_tray_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "tray-show") {
    show_main_window(app);
  } else if (id == "tray-reload" || id == "reload-pos") {
    if (auto main = app.window(kMainLabel)) ignoring_failure([&] { commands::reload_main_webview(*main); });
    show_main_window(app);
  } else if (id == "tray-quit" || id == "quit") {
    app.exit(0);
  } else if (id == "toggle-kiosk") {
    ignoring_failure([&] { commands::toggle_kiosk(app); });
  }
}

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
    ignoring_failure([&] { main->navigate(ctx.pos_url); });
    main->set_menu(app_menu());
    main->on_event([&app](const shell::WindowEvent& e) { handle_main_window_event(app, e); });
    if (ctx.autostart) {
      ignoring_failure([&] { main->hide(); });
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
