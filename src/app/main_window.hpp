#pragma once

// The main window's own behaviour: a close is refused and reported as "kiosk:close-requested",
// each resize reports its full-screen state as "kiosk:fullscreen", and it can be brought back
// to the front.

#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/window_event.hpp"

namespace mirvak::app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kKioskFullscreenEvent = "kiosk:fullscreen";
inline constexpr std::string_view kKioskCloseRequestedEvent = "kiosk:close-requested";

// A close request of "main" is refused and reported as "kiosk:close-requested".
void handle_window_event(shell::AppHandle& app, shell::Window& window, const shell::WindowEvent& event);
// The main window's own listener: after each resize, "kiosk:fullscreen" with its state.
void handle_main_window_event(shell::AppHandle& app, const shell::WindowEvent& event);
// Shows, un-minimizes and focuses the main window; a step that fails does not stop the next.
void show_main_window(shell::AppHandle& app);

}  // namespace mirvak::app
