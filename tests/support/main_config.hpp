#pragma once

// The configuration the shell and command tests build their application from: the product's
// name and version, an identifier of the test's own (it names the saved-state and autostart
// files) and the main window, labelled "main" and titled as the product, showing the test's
// page. Tests add what they look at: sizes, a tray, icons, capabilities.

#include <string>
#include <utility>

#include "shell/app_handle.hpp"

namespace mirvak::test {

inline shell::WindowConfig main_window(std::string url) {
  shell::WindowConfig w;
  w.label = "main";
  w.title = "Mirvak POS";
  w.url = std::move(url);
  return w;
}

inline shell::AppConfig main_config(std::string identifier, std::string url) {
  shell::AppConfig cfg;
  cfg.product_name = "Mirvak POS";
  cfg.version = "1.0.0";
  cfg.identifier = std::move(identifier);
  cfg.windows.push_back(main_window(std::move(url)));
  return cfg;
}

// The till's main window: 1440×900, never smaller than 1024×700, centred and maximised.
inline void till_window(shell::WindowConfig& w) {
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 700;
  w.center = true;
  w.maximized = true;
}

}  // namespace mirvak::test
