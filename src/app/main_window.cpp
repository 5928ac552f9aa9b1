#include "app/main_window.hpp"

#include "core/log.hpp"
#include "shell/window.hpp"

namespace mirvak::app {

namespace log = core::log;

namespace {

// Nobody is waiting on these: the pages learn the state from the next event. The step's text
// is made only on a failure, since a resize sends one event per step.
void emit_ignoring_failure(shell::AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    log::ignored(log::targets::app, fmt::format("send {}", event), e);
  }
}

}  // namespace

void handle_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event) {
  if (window.label() != kMainLabel || event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  emit_ignoring_failure(app, kKioskCloseRequestedEvent, nullptr);
}

void handle_main_window_event(shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::Resized) return;
  bool fullscreen = false;
  if (auto main = app.window(kMainLabel))
    log::ignoring_errors(log::targets::app, "read the full-screen state", [&] { fullscreen = main->is_fullscreen(); });
  emit_ignoring_failure(app, kKioskFullscreenEvent, fullscreen);
}

void show_main_window(shell::AppHandle& app) {
  auto main = app.window(kMainLabel);
  if (!main) return;
  log::ignoring_errors(log::targets::app, "show the main window", [&] { main->show(); });
  log::ignoring_errors(log::targets::app, "un-minimize the main window", [&] { main->unminimize(); });
  log::ignoring_errors(log::targets::app, "focus the main window", [&] { main->set_focus(); });
}

}  // namespace mirvak::app
