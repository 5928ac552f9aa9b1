// The app commands: what the application is, and its listeners.

#include "core/build_settings.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

void add_app_commands(FrameworkTable& m) {
  using oj = nlohmann::ordered_json;
  m["app.version"] = [](AppCore& app, CallArguments&) { return oj(app.config().version); };
  m["app.name"] = [](AppCore& app, CallArguments&) { return oj(app.config().product_name); };
  m["app.identifier"] = [](AppCore& app, CallArguments&) { return oj(app.config().identifier); };
  m["app.shell_version"] = [](AppCore&, CallArguments&) { return oj(core::build::shell_version); };
  // Not installed from a package bundle of ours.
  m["app.bundle_type"] = [](AppCore&, CallArguments&) { return oj(nullptr); };
  // The application events (mobile back button and the like) never occur on this desktop:
  // a listener is accepted and never called.
  m["app.register_listener"] = [](AppCore&, CallArguments& args) {
    args.required<std::string>("event");
    return oj(nullptr);
  };
  m["app.remove_listener"] = [](AppCore&, CallArguments& args) {
    args.required<std::string>("event");
    return oj(nullptr);
  };
}

}  // namespace mirvak::shell::detail
