// The shell commands: an address the desktop opens.

#include "core/error.hpp"
#include "shell/framework/table.hpp"
#include "shell/plugins/host.hpp"

namespace mirvak::shell::detail {

void add_shell_commands(FrameworkTable& m) {
  m["shell.open"] = [](AppCore& app, CallArguments& args) {
    const std::string path = args.required<std::string>("path");
    // An address that openable_address refuses throws before the desktop sees it, so nothing is
    // opened and the page gets this Error as its rejection text.
    if (!openable_address(path))
      throw core::Error("shell.open: only http, https, mailto and tel addresses are opened");
    app.open_with_desktop(path);
    return nlohmann::ordered_json(nullptr);
  };
}

}  // namespace mirvak::shell::detail
