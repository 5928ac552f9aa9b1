#include "core/build_settings.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

namespace {

using core::Error;
using oj = nlohmann::ordered_json;

// The web view a command acts on: `label` when given, else the caller's. Every window carries
// one web view of its own label.
std::shared_ptr<Window> target_webview(AppCore& app, CallArguments& args) {
  return target_window(app, args, "label", "webview");
}

}  // namespace

void add_webview_commands(FrameworkTable& m) {
  m["webview.get_all_webviews"] = [](AppCore& app, CallArguments&) {
    oj out = oj::array();
    for (const auto& w : app.windows()) out.push_back(oj{{"label", w->label()}, {"windowLabel", w->label()}});
    return out;
  };
  m["webview.webview_position"] = [](AppCore& app, CallArguments& args) {
    return position_json(target_webview(app, args)->webview_position());
  };
  m["webview.webview_size"] = [](AppCore& app, CallArguments& args) {
    return size_json(target_webview(app, args)->webview_size());
  };
  m["webview.internal_toggle_devtools"] = [](AppCore& app, CallArguments& args) {
    auto w = target_webview(app, args);
    if (!core::build::devtools)
      throw Error("webview.internal_toggle_devtools: this build has no developer tools (MIRVAK_DEVTOOLS is off)");
    w->toggle_devtools();
    return oj(nullptr);
  };
}

}  // namespace mirvak::shell::detail
