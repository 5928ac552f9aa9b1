// The event commands: a page emits to every page or to one, and listens.

#include <atomic>
#include <cstdint>

#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

void add_event_commands(FrameworkTable& m) {
  using oj = nlohmann::ordered_json;
  using nlohmann::json;
  m["event.emit"] = [](AppCore& app, CallArguments& args) {
    const std::string event = args.required<std::string>("event");
    const auto payload = args.optional<json>("payload");
    app.emit_json_text(event, payload ? payload->dump() : "null");
    return oj(nullptr);
  };
  m["event.emit_to"] = [](AppCore& app, CallArguments& args) {
    const std::string target = args.required<std::string>("target");
    const std::string event = args.required<std::string>("event");
    const auto payload = args.optional<json>("payload");
    app.emit_json_text_to(target, event, payload ? payload->dump() : "null");
    return oj(nullptr);
  };
  // Events reach every page's bridge, which keeps its own listeners: registering one here
  // only hands out its id.
  m["event.listen"] = [](AppCore&, CallArguments& args) {
    args.required<std::string>("event");
    static std::atomic<std::uint64_t> next{1};
    return oj(next.fetch_add(1));
  };
  m["event.unlisten"] = [](AppCore&, CallArguments& args) {
    args.required<std::string>("event");
    return oj(nullptr);
  };
}

}  // namespace mirvak::shell::detail
