#include "shell/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "shell/app_core.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/window.hpp"
#include "shell/single_instance.hpp"

namespace mirvak::shell::gtk {

namespace log = core::log;
using core::Error;

namespace {

// The application on the real window system: the core's registries and rules, with GTK's
// windows, tray icons, dialogs and main loop.
class GtkApp final : public detail::AppCore {
 public:
  GtkApp(BuildSpec spec, AppConfig config) : AppCore(std::move(spec), std::move(config)) {}

  std::optional<std::string> tray_host_missing() const override {
    if (!on_main_thread()) throw Error("the notification area is looked for on the main thread");
    return desktop::tray_host_missing();
  }

  void restart() override {
    before_exit();
    single_instance_.reset();  // the new image claims the instance
    AppHandle::restart();
  }
  void show_message(const MessageDialog& dialog) override {
    GtkWindow* parent = nullptr;
    if (auto w = std::static_pointer_cast<WebViewWindow>(window(dialog.window_label)); w && w->alive())
      parent = GTK_WINDOW(w->widget());
    desktop::show_message_dialog(parent, dialog);
  }

  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    // The process ends from this task rather than by leaving gtk_main: a loop nested inside
    // it (a dialog run by a library, a print dialog) would keep gtk_main from returning.
    run_on_main_thread([self = std::static_pointer_cast<GtkApp>(shared())] { self->finish(); });
  }

  void run_on_main_thread(std::function<void()> fn) override { post_to_main(std::move(fn)); }

  // Single instance: claims or hands this process over (and ends it with 0).
  void take_single_instance(const Plugin& plugin);

  [[noreturn]] void run();
  // Saves the window state, gives up the instance and ends the process with the exit code.
  [[noreturn]] void finish();

 protected:
  std::shared_ptr<Window> make_window(const WindowOptions& options) override {
    const Image& icon = config().window_icon;
    return std::make_shared<WebViewWindow>(*this, options, icon.rgba.empty() ? nullptr : &icon);
  }
  std::shared_ptr<Tray> make_tray(TrayOptions options) override {
    return desktop::build_tray(*this, std::move(options));
  }
  void deliver_event(const std::vector<std::shared_ptr<Window>>& targets, const std::string& event,
                     const std::string& payload_json) override {
    for (const auto& w : targets) {
      auto gw = std::static_pointer_cast<WebViewWindow>(w);
      if (gw->alive()) bridge::push_event(gw->view(), event, payload_json);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::optional<int> exit_code_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::optional<std::string> setup_error_;
};

void GtkApp::take_single_instance(const Plugin& plugin) {
  const std::filesystem::path dir = core::runtime_dir();
  const std::string& id = config().identifier;
  InstanceMessage me = current_process_message();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if ((single_instance_ = SingleInstance::claim(dir, id))) break;
    try {
      SingleInstance::hand_over(dir, id, me);
      log::info(log::targets::shell, "another instance is running; handed over to it");
      if (auto* l = log::logger()) l->flush();
      std::fflush(nullptr);
      std::_Exit(0);
    } catch (const Error& e) {
      // The running copy may have just ended: try to become the first once more.
      if (attempt == 1) throw e.context("single instance: cannot hand over to the running instance");
    }
  }
  if (!single_instance_) throw Error("single instance: cannot claim the instance lock");
  auto callback = plugin.on_second_instance;
  std::weak_ptr<AppHandle> weak = shared();
  // The listener never holds the app: its last reference must not drop on that thread
  // (the app's destructor joins it). `this` outlives the listener, which is joined first.
  single_instance_->start([this, weak, callback](InstanceMessage m) {
    if (!callback) return;
    run_on_main_thread([weak, callback, m = std::move(m)]() mutable {
      if (auto a = weak.lock()) callback(*a, std::move(m.args), std::move(m.cwd));
    });
  });
}

void GtkApp::run() {
  auto self = std::static_pointer_cast<GtkApp>(shared());
  run_on_main_thread([this] {
    if (!spec().setup) return;
    try {
      spec().setup(*this);
    } catch (const std::exception& e) {
      setup_error_ = core::error_text(e);
      gtk_main_quit();
    }
  });
  desktop::install_exit_signals(*this);
  gtk_main();
  if (setup_error_) {
    before_exit();
    single_instance_.reset();
    throw Error("Failed to setup app", Error("error encountered during setup hook: " + *setup_error_));
  }
  finish();
}

void GtkApp::finish() {
  before_exit();
  single_instance_.reset();
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    code = exit_code_.value_or(0);
  }
  if (auto* l = log::logger()) l->flush();
  std::exit(code);
}

class GtkRunner final : public App {
 public:
  explicit GtkRunner(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  std::shared_ptr<AppHandle> handle() override { return app_; }
  [[noreturn]] void run() override { app_->run(); }

 private:
  std::shared_ptr<GtkApp> app_;
};

class GtkBackend final : public Backend {
 public:
  std::unique_ptr<App> build(BuildSpec spec, AppConfig config) override {
    // The updater is registered with its endpoint and key; settings that cannot work stop the build.
    for (const auto& p : spec.plugins)
      if (p.name == "updater") shell::detail::check_updater_settings(config.updater);
    auto app = std::make_shared<GtkApp>(std::move(spec), std::move(config));
    // Plugins start in their order; a second copy ends in the first one, before any window.
    for (const auto& p : app->plugins())
      if (p.name == "single-instance") app->take_single_instance(p);
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      throw Error::with_cause("failed to initialise the window system",
                              std::string("cannot open display ") + (display ? display : "(DISPLAY unset)"));
    }
    app->create_configured();
    return std::make_unique<GtkRunner>(std::move(app));
  }
};

}  // namespace

std::shared_ptr<Backend> backend() { return std::make_shared<GtkBackend>(); }

}  // namespace mirvak::shell::gtk
