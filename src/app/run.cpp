#include "app/run.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/logger.hpp"
#include "app/main_window.hpp"
#include "app/menus.hpp"
#include "app/setup.hpp"
#include "app/startup_error.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/general_commands.hpp"
#include "commands/open_path.hpp"
#include "commands/runtime_context.hpp"
#include "config/app_config.hpp"
#include "core/build_settings.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/restaurant_context.hpp"
#include "core/text.hpp"
#include "crash/panic_hook.hpp"
#include "peripherals/scale_registry.hpp"
#include "shell/gtk/glib_log.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/origin.hpp"
#include "shell/readable_folders.hpp"
#include "store/db.hpp"
#include "sync/health.hpp"
#include "update/install_policy.hpp"

namespace mirvak::app {

namespace log = core::log;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ConfigJob {
  shell::AppConfig config;
  bool panicked = false;
  std::string panic_text;
};

void* build_config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = config::make_app_config();
  } catch (const std::exception& e) {
    job->panicked = true;
    job->panic_text = core::error_text(e);
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The configuration is large; it is built on a thread of its own with a big stack.
shell::AppConfig make_config_on_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw core::Error("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "mirvak-config");
  pthread_join(thread, nullptr);
  if (job.panicked) {
    std::fprintf(stderr, "[startup] the generated configuration panicked during creation%s%s\n",
                 job.panic_text.empty() ? "" : ": ", job.panic_text.c_str());
    std::exit(101);
  }
  return std::move(job.config);
}

}  // namespace

bool launched_from_autostart(const std::vector<std::string>& args) {
  return commands::launched_from_autostart(args);
}

bool launched_from_autostart() { return launched_from_autostart(core::process_arguments()); }

std::string resolve_pos_url() {
  if (auto v = core::env_utf8("MIRVAK_POS_URL")) {
    const auto trimmed = core::trim_whitespace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return core::build::pos_url;
}

std::vector<std::string> pos_origins(const std::string& pos_url) {
  std::vector<std::string> origins;
  if (std::string own = shell::origin_of(pos_url); !own.empty())
    origins.push_back(std::move(own));
  else
    log::warn(log::targets::app, "the POS URL {} has no origin: its pages reach none of the shell's commands",
              pos_url);
  const auto listed = core::env_utf8("MIRVAK_POS_ORIGINS");
  if (!listed) {
    if (core::env_raw("MIRVAK_POS_ORIGINS")) log::warn(log::targets::app, "MIRVAK_POS_ORIGINS is not UTF-8; ignored");
    return origins;
  }
  shell::OriginList list = shell::parse_origin_list(*listed);
  for (const auto& entry : list.rejected)
    log::warn(log::targets::app, "MIRVAK_POS_ORIGINS: `{}` is not an origin (scheme://host[:port]); ignored", entry);
  for (auto& origin : list.origins)
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  return origins;
}

void on_second_instance(shell::AppHandle& app, std::vector<std::string> /*args*/,
                        std::string /*cwd*/) {
  auto main = app.window("main");
  if (!main) return;
  // A hidden window comes back only through the tray icon; with no tray holding it now, this
  // launch is the cashier's only way back in.
  if (!tray_icon_docked(app)) {
    show_main_window(app);
    return;
  }
  log::ignoring_errors(log::targets::app, "un-minimize the main window", [&] { main->unminimize(); });
  log::ignoring_errors(log::targets::app, "focus the main window", [&] { main->set_focus(); });
}

std::vector<shell::Plugin> app_plugins() {
  return {
      shell::plugins::single_instance(&on_second_instance),
      shell::plugins::shell(),
      shell::plugins::dialog(),
      shell::plugins::process(),
      shell::plugins::updater(),
      shell::plugins::window_state(),
      shell::plugins::autostart({std::string(kAutostartArg)}),
  };
}

void run(int /*argc*/, char** /*argv*/) {
  // Before any thread of ours exists; a failure surfaces again where a client is built.
  log::ignoring_errors(log::targets::app, "set up the HTTP library", [] { core::http_global_init(); });

  // Logging first, so that every later failure is written down.
  std::optional<fs::path> log_path;
  try {
    log_path = init_file_logger();
    log::info(log::targets::app, "startup: logs at {}", log_path->string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[startup] file logger init failed: %s\n", core::error_text(e).c_str());
    install_stderr_logger();
  }
  // The libraries' own messages (GLib, GTK, WebKit) go to the same log from here on.
  shell::gtk::route_glib_log();

  // The address the main window loads.
  const std::string pos_url = resolve_pos_url();
  log::info(log::targets::app, "Mirvak POS — loading renderer from {}", pos_url);

  // The store; without it the till cannot keep an order, so its failure is fatal.
  store::DbHandle db;
  try {
    db = store::open_db();
  } catch (const std::exception& e) {
    const auto reason = core::error_text(e);
    log::error(log::targets::app, "local database init failed: {}", reason);
    fatal_startup_error(kStoreFailureTitle, store_failure_message(reason, log_path));
  }

  // The device identity, made once at the first start.
  std::string device_id;
  try {
    device_id = store::ensure_device_id(db);
  } catch (const std::exception& e) {
    const auto reason = core::error_text(e);
    log::error(log::targets::app, "device-id bootstrap failed: {}", reason);
    fatal_startup_error(kDeviceIdFailureTitle, device_id_failure_message(reason));
  }
  log::info(log::targets::app, "device id: {}", device_id);

  // The panic hook, before any window, task or thread of ours exists.
  crash::install_crash_panic_hook(crash::CrashIdentity{std::string(core::build::shell_version),
                                                           commands::build_platform(), commands::build_arch(),
                                                           device_id});

  // The state the commands, the tasks and the tray share.
  auto restaurant = std::make_shared<core::RestaurantContext>();
  const bool autostart = launched_from_autostart();
  auto health = std::make_shared<sync::HealthHandle>();
  auto policy = std::make_shared<update::InstallPolicy>(update::install_policy_from_env());
  log::info(log::targets::app, "updater install window: {}..{}", core::format_hms(policy->allow_from),
            core::format_hms(policy->allow_to));

  // The application: managed state, plugins, the command handler, the setup hook and the
  // window and menu handlers.
  shell::Builder builder(shell::gtk::backend());
  builder.manage(db);
  builder.manage(std::make_shared<commands::RuntimeContext>(commands::RuntimeContext{device_id, restaurant}));
  builder.manage(std::make_shared<peripherals::ScaleRegistry>());
  builder.manage(health);
  builder.manage(policy);
  // A page reads image files only where open_path would show them.
  builder.manage(std::make_shared<shell::ReadableFolders>(shell::ReadableFolders{&commands::open_path_roots}));
  for (auto& plugin : app_plugins()) builder.plugin(std::move(plugin));

  builder.command_handler(&commands::dispatch_command);
  const auto origins = pos_origins(pos_url);
  log::info(log::targets::app, "commands answered for pages of the front end and of {}",
            origins.empty() ? std::string("no other origin") : fmt::format("{}", fmt::join(origins, ", ")));
  builder.own_command_origins(origins);
  SetupContext ctx{pos_url, device_id, db, health, restaurant, autostart, origins};
  builder.setup([ctx](shell::AppHandle& app) { setup_app(app, ctx); });
  install_handlers(builder);

  // The built-in configuration.
  shell::AppConfig config = make_config_on_thread();

  // Build the windows and hand the main thread to the event loop.
  std::unique_ptr<shell::App> app;
  try {
    app = builder.build(std::move(config));
  } catch (const std::exception& e) {
    fatal_startup_error(kShellFailureTitle, shell_failure_message(core::error_text(e)));
  }
  app->run();
  // The event loop ends the process itself; a call through the interface does not tell the
  // compiler so.
  std::abort();
}

}  // namespace mirvak::app
