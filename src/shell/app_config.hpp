#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirvak::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Raw 8-bit RGBA pixels, row by row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // initial address
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool maximized = false;
  bool resizable = true;
  bool fullscreen = false;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool zoom_hotkeys = false;
  std::optional<Rgba> background;
};

struct TrayConfig {
  std::string id;  // the framework's default is "main"
  Image image;
  std::string tooltip;
  bool menu_on_left_click = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // base64 of a minisign public key file
  std::string windows_install_mode;    // "passive"
};

// Which framework commands ("plugin.command") the pages of which windows may call.
struct Capability {
  std::string identifier;
  std::set<std::string> windows;    // window labels
  std::set<std::string> commands;   // "window.set_fullscreen", ...
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string frontend_url;  // its origin decides which pages are the application's own
  std::string dev_url;
  std::vector<WindowConfig> windows;
  std::optional<TrayConfig> tray;
  Image window_icon;
  UpdaterConfig updater;
  std::vector<Capability> capabilities;
};

}  // namespace mirvak::shell
