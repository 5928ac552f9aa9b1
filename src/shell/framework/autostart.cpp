// The autostart commands: whether the application starts at login.

#include "shell/autostart.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

// Each command goes straight to the application's autostart object. enable and disable answer JSON
// null once their call returns, and anything they throw propagates out of the lambda.
void add_autostart_commands(FrameworkTable& m) {
  using oj = nlohmann::ordered_json;
  m["autostart.is_enabled"] = [](AppCore& app, CallArguments&) { return oj(app.autostart()->is_enabled()); };
  m["autostart.enable"] = [](AppCore& app, CallArguments&) {
    app.autostart()->enable();
    return oj(nullptr);
  };
  m["autostart.disable"] = [](AppCore& app, CallArguments&) {
    app.autostart()->disable();
    return oj(nullptr);
  };
}

}  // namespace mirvak::shell::detail
