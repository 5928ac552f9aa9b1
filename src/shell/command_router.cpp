#include "shell/command_router.hpp"

#include "core/log.hpp"

namespace mirvak::shell::detail {

bool route_framework_command(AppHandle&, CommandCall&) {
  // No framework command is served yet: the bridge's permission gate and the window,
  // event, app ... plugins answer here once they exist.
  return false;
}

void route_command(AppHandle& app, const CommandHandler& handler, CommandCall call) {
  namespace log = core::log;
  bool handled = false;
  try {
    handled = route_framework_command(app, call);
    if (!handled && handler) handled = handler(app, call);
  } catch (const std::exception& e) {
    // Exceptions never travel back into the window system's callbacks.
    log::error(log::targets::shell, "command {} failed unexpectedly: {}", call.name,
               core::error_text(e));
    if (!call.responder.answered()) call.responder.reject(core::error_text(e));
    return;
  }
  if (!handled) {
    if (call.responder.answered()) {
      log::warn(log::targets::shell, "command {} was answered but reported as not handled",
                call.name);
      return;
    }
    call.responder.reject("Command " + call.name + " not found");
    return;
  }
  if (!call.responder.answered()) {
    // A page's promise must never hang.
    log::error(log::targets::shell, "command {} returned without answering", call.name);
    call.responder.reject("command " + call.name + " returned without an answer");
  }
}

}  // namespace mirvak::shell::detail
