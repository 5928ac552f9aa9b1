// The process commands: the application ends or starts again.

#include <cstdint>

#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

void add_process_commands(FrameworkTable& m) {
  using oj = nlohmann::ordered_json;
  m["process.exit"] = [](AppCore& app, CallArguments& args) {
    app.exit(args.optional<std::int32_t>("code").value_or(0));
    return oj(nullptr);
  };
  m["process.restart"] = [](AppCore& app, CallArguments&) {
    app.restart();
    return oj(nullptr);
  };
}

}  // namespace mirvak::shell::detail
