// The window commands: what a page asks of a window (its own unless it names another) and the
// changes it makes to one.

#include <type_traits>

#include "core/error.hpp"
#include "core/json_reply.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

namespace {

using core::Error;
using oj = nlohmann::ordered_json;

// An absent monitor becomes JSON null. Position and size are written inline with the same keys
// that size_json and position_json use.
oj monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  oj j;
  j["name"] = core::or_null(m->name);
  j["position"] = oj{{"x", m->position.x}, {"y", m->position.y}};
  j["size"] = oj{{"width", m->size.width}, {"height", m->size.height}};
  j["scaleFactor"] = m->scale_factor;
  return j;
}

// A command on the target window; one that returns nothing answers null.
template <typename F>
FrameworkCommand on_window(F f) {
  // Each call resolves its target anew from the arguments, so a window closed since an earlier
  // call makes target_window throw "window not found" instead of being reused.
  return [f](AppCore& app, CallArguments& args) -> oj {
    auto w = target_window(app, args);
    // The lambda's return type picks the branch at compile time: a void action replies null, and a
    // query's value (bool, string, double or an already-built object) is wrapped in JSON.
    if constexpr (std::is_void_v<decltype(f(*w, args))>) {
      f(*w, args);
      return nullptr;
    } else {
      return oj(f(*w, args));
    }
  };
}

}  // namespace

// Registers the window family. Queries reply with a value and actions reply null, both through
// on_window, except get_all_windows.
void add_window_commands(FrameworkTable& m) {
  // queries
  m["window.is_visible"] = on_window([](Window& w, auto&) { return w.is_visible(); });
  m["window.is_minimized"] = on_window([](Window& w, auto&) { return w.is_minimized(); });
  m["window.is_maximized"] = on_window([](Window& w, auto&) { return w.is_maximized(); });
  m["window.is_focused"] = on_window([](Window& w, auto&) { return w.is_focused(); });
  m["window.is_fullscreen"] = on_window([](Window& w, auto&) { return w.is_fullscreen(); });
  m["window.is_decorated"] = on_window([](Window& w, auto&) { return w.is_decorated(); });
  m["window.is_resizable"] = on_window([](Window& w, auto&) { return w.is_resizable(); });
  // Nothing in this shell changes these from their defaults.
  m["window.is_always_on_top"] = on_window([](Window&, auto&) { return false; });
  m["window.is_closable"] = on_window([](Window&, auto&) { return true; });
  m["window.is_enabled"] = on_window([](Window&, auto&) { return true; });
  // Maximizable follows resizable, so a window that cannot be resized reports that it cannot be
  // maximized.
  m["window.is_maximizable"] = on_window([](Window& w, auto&) { return w.is_resizable(); });
  m["window.is_minimizable"] = on_window([](Window&, auto&) { return true; });
  m["window.title"] = on_window([](Window& w, auto&) { return w.title(); });
  m["window.scale_factor"] = on_window([](Window& w, auto&) { return w.scale_factor(); });
  m["window.inner_size"] = on_window([](Window& w, auto&) { return size_json(w.inner_size()); });
  m["window.outer_size"] = on_window([](Window& w, auto&) { return size_json(w.outer_size()); });
  m["window.inner_position"] = on_window([](Window& w, auto&) { return position_json(w.inner_position()); });
  m["window.outer_position"] = on_window([](Window& w, auto&) { return position_json(w.outer_position()); });
  m["window.current_monitor"] = on_window([](Window& w, auto&) { return monitor_json(w.current_monitor()); });
  m["window.primary_monitor"] = on_window([](Window& w, auto&) { return monitor_json(w.primary_monitor()); });
  m["window.available_monitors"] = on_window([](Window& w, auto&) {
    oj out = oj::array();
    for (const auto& mon : w.available_monitors()) out.push_back(monitor_json(mon));
    return out;
  });
  // Returns the first monitor whose rectangle holds the point, in desktop physical pixels. Left
  // and top edges are inside, right and bottom edges are not. For example, a 1920x1080 monitor at
  // (0,0) holds x=1919, but x=1920 belongs to a neighbour or gives null.
  m["window.monitor_from_point"] = on_window([](Window& w, CallArguments& args) {
    // Both coordinates are required. The unsigned sizes are cast to double, so each bound is
    // computed in floating point together with the signed position.
    const double x = args.required<double>("x"), y = args.required<double>("y");
    for (const auto& mon : w.available_monitors())
      if (x >= mon.position.x && y >= mon.position.y && x < mon.position.x + double(mon.size.width) &&
          y < mon.position.y + double(mon.size.height))
        return monitor_json(mon);
    // A point that lies in no monitor, such as one in a gap between monitors, answers null.
    return oj(nullptr);
  });
  // The pointer, wherever it is on the desktop.
  m["window.cursor_position"] = on_window([](Window& w, auto&) { return position_json(w.cursor_position()); });
  // An unknown theme answers null. Only Dark maps to "dark", and any other value maps to "light".
  m["window.theme"] = on_window([](Window& w, auto&) {
    const auto theme = w.theme();
    if (!theme) return oj(nullptr);
    return oj(*theme == Theme::Dark ? "dark" : "light");
  });
  // This command is bound to no single window, so it bypasses on_window and cannot throw "not
  // found". Labels are listed in the order app.windows() gives them.
  m["window.get_all_windows"] = [](AppCore& app, CallArguments&) {
    oj out = oj::array();
    for (const auto& w : app.windows()) out.push_back(w->label());
    return out;
  };

  // actions
  m["window.show"] = on_window([](Window& w, auto&) { w.show(); });
  m["window.hide"] = on_window([](Window& w, auto&) { w.hide(); });
  m["window.minimize"] = on_window([](Window& w, auto&) { w.minimize(); });
  m["window.maximize"] = on_window([](Window& w, auto&) { w.maximize(); });
  m["window.unmaximize"] = on_window([](Window& w, auto&) { w.unmaximize(); });
  // Reads the current state and then flips it, so two calls in a row bring the window back to
  // where it started.
  m["window.internal_toggle_maximize"] = on_window([](Window& w, auto&) {
    if (w.is_maximized())
      w.unmaximize();
    else
      w.maximize();
  });
  // value is required, so a missing or null value fails the call instead of taking a default.
  m["window.set_fullscreen"] =
      on_window([](Window& w, CallArguments& args) { w.set_fullscreen(args.required<bool>("value")); });
  // Called from a page's mousedown handler: the press the move starts from must still be held.
  m["window.start_dragging"] = on_window([](Window& w, auto&) {
    // start_dragging reports false when no press is held. Turning that into an Error makes the
    // page's promise reject instead of silently doing nothing.
    if (!w.start_dragging()) throw Error("window.start_dragging: no mouse button is held down");
  });
  // A request, like the title-bar button: the window's close handlers may refuse it.
  m["window.close"] = on_window([](Window& w, auto&) { w.close(); });
}

}  // namespace mirvak::shell::detail
