// The resources commands: what a page made, dropped by its id.

#include "shell/framework/table.hpp"
#include "shell/resources.hpp"

namespace mirvak::shell::detail {

void add_resources_commands(FrameworkTable& m) {
  m["resources.close"] = [](AppCore& app, CallArguments& args) {
    app.resources().close(args.required<ResourceId>("rid"));
    return nlohmann::ordered_json(nullptr);
  };
}

}  // namespace mirvak::shell::detail
