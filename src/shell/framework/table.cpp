/*
 * Shared helpers for the command families: choosing the window a command acts on, and turning
 * sizes and positions into the JSON objects that replies carry.
 */
#include "shell/framework/table.hpp"

#include "core/error.hpp"

namespace mirvak::shell::detail {

std::shared_ptr<Window> target_window(AppHandle& app, CallArguments& args, std::string_view key,
                                      std::string_view what) {
  // A missing or null argument falls back to the calling window's own label.
  const std::string label = args.optional<std::string>(key).value_or(args.call().window_label);
  auto w = app.window(label);
  if (!w) throw core::Error(std::string(what) + " not found: " + label);
  return w;
}

using oj = nlohmann::ordered_json;

oj size_json(PhysicalSize s) { return oj{{"width", s.width}, {"height", s.height}}; }
oj position_json(PhysicalPosition p) { return oj{{"x", p.x}, {"y", p.y}}; }

}  // namespace mirvak::shell::detail
