/*
 * Keeps each window's size, position and modes, keyed by label, in a JSON file in the
 * application's configuration folder. Tracker loads the file once when it is built. apply()
 * adjusts WindowOptions before a window is created, and track() subscribes to window events that
 * refresh the in-memory snapshot. The file is rewritten whenever a tracked window is destroyed and
 * in save_all at exit. load and save define the file format; load drops entries it cannot use
 * instead of failing.
 */
#include "shell/plugins/window_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace mirvak::shell::window_state {

namespace fs = std::filesystem;
namespace log = core::log;
using core::Error;
using nlohmann::json;

namespace {

// Values that are not numbers, infinity and NaN all count as absent.
std::optional<double> number(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A value of the wrong type falls back to the default, just like a missing one.
bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A window operation that fails leaves the last known value.
template <typename F>
void keeping_last_known(std::string_view what, F&& f) {
  core::log::ignoring_errors(core::log::targets::shell, what, std::forward<F>(f));
}

}  // namespace

SavedMap load(const fs::path& file) {
  SavedMap out;
  std::ifstream in(file, std::ios::binary);
  // A file that is missing or cannot be opened gives an empty map, meaning nothing is saved.
  if (!in) return out;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing without exceptions: malformed text yields a discarded value, which is logged and
  // treated as an empty map.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log::warn(log::targets::shell, "window state file {} is damaged; ignored", file.string());
    return out;
  }
  for (const auto& [label, v] : j.items()) {
    if (!v.is_object()) continue;
    auto w = number(v, "width"), h = number(v, "height");
    // An entry needs a positive, finite width and height; otherwise the whole label is dropped.
    if (!w || !h || *w <= 0 || *h <= 0) continue;
    Saved s;
    s.width = *w;
    s.height = *h;
    s.x = number(v, "x");
    s.y = number(v, "y");
    // The position is kept only as a pair; a single coordinate drops both.
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
    s.maximized = flag(v, "maximized", false);
    // Visible and decorated default to true; maximized and fullscreen default to false.
    s.visible = flag(v, "visible", true);
    s.decorated = flag(v, "decorated", true);
    s.fullscreen = flag(v, "fullscreen", false);
    out.emplace(label, s);
  }
  return out;
}

void save(const fs::path& file, const SavedMap& map) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [label, s] : map) {
    nlohmann::ordered_json v;
    v["width"] = s.width;
    v["height"] = s.height;
    // Coordinates are written only as a pair, matching what load accepts.
    if (s.x && s.y) {
      v["x"] = *s.x;
      v["y"] = *s.y;
    }
    v["maximized"] = s.maximized;
    v["visible"] = s.visible;
    v["decorated"] = s.decorated;
    v["fullscreen"] = s.fullscreen;
    j[label] = std::move(v);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error::with_cause("cannot create the folder " + file.parent_path().string(), ec.message());
  // Uses the same write-then-rename scheme as the autostart entry, with the process id in the
  // temporary name.
  const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump();
    out.flush();
    if (!out) {
      const int err = errno;
      fs::remove(tmp, ec);
      throw Error::from_errno("cannot write the window state file " + file.string(), err);
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw Error::with_cause("cannot write the window state file " + file.string(), ec.message());
  }
}

namespace {
// The file name comes from the plugin's "filename" setting, defaulting to ".window-state.json". It
// sits in the application's identifier folder inside the configuration folder. Throws when there
// is no configuration folder.
fs::path state_file(const AppConfig& config, const Plugin& plugin) {
  std::string name = ".window-state.json";
  if (auto it = plugin.settings.find("filename"); it != plugin.settings.end() && it->is_string())
    name = it->get<std::string>();
  auto dir = core::config_dir();
  if (!dir) throw Error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  return *dir / config.identifier / name;
}
}  // namespace

Tracker::Tracker(const AppConfig& config, const Plugin& plugin) : Tracker(state_file(config, plugin)) {}

// The file is read only here. After this, saved_ changes only through track() and snapshot().
Tracker::Tracker(fs::path file) : file_(std::move(file)), saved_(load(file_)) {}

void Tracker::apply(WindowOptions& o) const {
  auto it = saved_.find(o.label);
  if (it == saved_.end()) return;
  const Saved& s = it->second;
  // A saved size never falls below the configured minimum. Example: a saved width of 300 with
  // min_width 400 gives 400.
  o.width = std::max(s.width, o.min_width.value_or(0.0));
  o.height = std::max(s.height, o.min_height.value_or(0.0));
  // A saved position replaces centering.
  if (s.x && s.y) {
    o.position = LogicalPosition{*s.x, *s.y};
    o.center = false;
  }
  o.maximized = s.maximized;
  // Fullscreen and decorations are restored only when restore_modes asks for it; maximized is
  // always restored.
  if (o.restore_modes) {
    o.fullscreen = s.fullscreen;
    o.decorations = s.decorated;
  }
  // A saved visible state can only show a window. A saved hidden state does not hide a window
  // configured as visible.
  if (s.visible) o.visible = true;
}

void Tracker::snapshot(Window& w, bool geometry) {
  // operator[] creates a default entry for a label not seen before.
  Saved& s = saved_[w.label()];
  // Each query is wrapped on its own, so one failure leaves the other values updated.
  keeping_last_known("read whether the window is maximized", [&] { s.maximized = w.is_maximized(); });
  keeping_last_known("read whether the window is full screen", [&] { s.fullscreen = w.is_fullscreen(); });
  keeping_last_known("read whether the window is visible", [&] { s.visible = w.is_visible(); });
  keeping_last_known("read whether the window is decorated", [&] { s.decorated = w.is_decorated(); });
  // The restored geometry only: a maximized or full-screen size says nothing about it.
  if (geometry && !s.maximized && !s.fullscreen) {
    keeping_last_known("read the window's geometry", [&] {
      // Physical pixels divided by the scale give logical units. The scale is floored at 1e-3 so
      // the division is never by zero or a negative number. Example: an inner size of 1600x1200 at
      // scale 2 gives 800x600.
      const double scale = std::max(1e-3, w.scale_factor());
      const PhysicalSize size = w.inner_size();
      // A zero-sized report keeps the last size, but the position is still updated.
      if (size.width > 0 && size.height > 0) {
        s.width = size.width / scale;
        s.height = size.height / scale;
      }
      const PhysicalPosition pos = w.outer_position();
      s.x = pos.x / scale;
      s.y = pos.y / scale;
    });
  }
}

void Tracker::track(const std::shared_ptr<Window>& window) {
  std::weak_ptr<Window> weak = window;
  const std::string label = window->label();
  // Until the window reports a geometry of its own, its configured one stands.
  if (!saved_.count(label)) {
    Saved& s = saved_[label];
    keeping_last_known("read the window's configured size", [&] {
      const double scale = std::max(1e-3, window->scale_factor());
      const PhysicalSize size = window->inner_size();
      s.width = std::max(1.0, size.width / scale);
      s.height = std::max(1.0, size.height / scale);
    });
  }
  // The callback captures this, so the Tracker must outlive the window's events. The weak pointer
  // keeps the callback from holding the window alive.
  window->on_event([this, weak, label](const WindowEvent& e) {
    switch (e.kind) {
      case WindowEventKind::Resized:
      case WindowEventKind::Moved:
        // Moves and resizes record geometry; focus and scale changes record only the modes.
        if (auto w = weak.lock()) snapshot(*w, true);
        break;
      case WindowEventKind::Focused:
      case WindowEventKind::ScaleFactorChanged:
        if (auto w = weak.lock()) snapshot(*w, false);
        break;
      case WindowEventKind::Destroyed:
        // Writes the whole map, including the last snapshots of other windows.
        write();
        break;
      default:
        break;
    }
  });
}

void Tracker::save_all(const std::vector<std::shared_ptr<Window>>& windows) {
  // Null entries are skipped.
  for (const auto& w : windows)
    if (w) snapshot(*w, true);
  write();
}

void Tracker::write() {
  try {
    // A failed write is logged rather than thrown, so window destruction and exit go on.
    save(file_, saved_);
  } catch (const std::exception& e) {
    log::warn(log::targets::shell, "window state not saved: {}", core::error_text(e));
  }
}

}  // namespace mirvak::shell::window_state
