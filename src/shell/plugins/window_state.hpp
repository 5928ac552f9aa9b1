#pragma once

// Window-state persistence (the "window-state" plugin): size, position, maximized, visible,
// decorations and full screen of every window, kept in one JSON file in the application's
// configuration folder, applied when a window of that label is created and written when the
// application ends and when a window goes away.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/plugin.hpp"
#include "shell/window.hpp"

namespace mirvak::shell::window_state {

// Logical pixels. The size and position are the window's restored ("normal") geometry, kept
// while it is maximized or full screen.
struct Saved {
  double width = 0, height = 0;
  std::optional<double> x, y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const Saved&) const = default;
};
using SavedMap = std::map<std::string, Saved>;

// A missing file is an empty map; a damaged one too (logged), so start-up never fails on it.
SavedMap load(const std::filesystem::path& file);
// Written whole to a temporary file, then renamed over the old one. Throws Error.
void save(const std::filesystem::path& file, const SavedMap& map);

class Tracker {
 public:
  // From the plugin's settings (file name); the folder is <config dir>/<identifier>.
  Tracker(const AppConfig& config, const Plugin& plugin);
  explicit Tracker(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Before a window is created: what was saved for its label replaces the configured
  // geometry and states (full screen and decorations only where the options allow it). A
  // saved hidden state does not hide the window: a window hidden at exit (in the tray) would
  // otherwise never show on a start by hand.
  void apply(WindowOptions& options) const;
  // After: follows the window's geometry and states; writes the file when it goes away.
  void track(const std::shared_ptr<Window>& window);
  // Reads every living window and writes the file (at exit). Errors are logged.
  void save_all(const std::vector<std::shared_ptr<Window>>& windows);

  const SavedMap& saved() const { return saved_; }

 private:
  void snapshot(Window& window, bool geometry);
  void write();

  std::filesystem::path file_;
  SavedMap saved_;
};

}  // namespace mirvak::shell::window_state
