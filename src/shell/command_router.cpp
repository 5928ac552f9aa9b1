#include "shell/command_router.hpp"

#include "core/log.hpp"
#include "shell/app_core.hpp"
#include "shell/framework_commands.hpp"
#include "shell/permissions.hpp"

namespace mirvak::shell::detail {

bool route_framework_command(AppCore& app, CommandCall& call) {
  namespace log = core::log;
  if (!is_framework_command(call.name)) return false;  // the program's own: its gate is elsewhere
  if (auto refusal = framework_refusal(app.config(), call)) {
    log::warn(log::targets::shell, "refused: {}", *refusal);
    call.responder.reject(std::move(*refusal));
    return true;
  }
  std::optional<Reply> reply = run_framework_command(app, call);
  if (call.responder.answered()) return true;
  if (!reply) {
    // Dotted names belong to the shell; the program's table never sees them.
    call.responder.reject("Command " + call.name + " not found");
  } else if (reply->ok) {
    call.responder.resolve(std::move(reply->text));
  } else {
    call.responder.reject(std::move(reply->text));
  }
  return true;
}

namespace {

// Answers and returns true when the page may not call the program's commands.
bool refuse_own_command(AppHandle& app, const OwnCommandGate& gate, CommandCall& call) {
  namespace log = core::log;
  auto refusal = gate.refusal(app.config(), call);
  if (!refusal) return false;
  const std::string origin = call.origin.empty() ? "null" : call.origin;
  // Once per origin: a page that keeps calling must not flood the log, while a POS redirected to
  // another host still shows why it stopped working. The origin, not the address: a sign-in or
  // payment page may carry secrets in its address.
  if (gate.first_refusal(origin))
    log::warn(log::targets::shell,
              "refused: {}; pages of origin {} reach none of the shell's commands (list the origin in "
              "MIRVAK_POS_ORIGINS if it serves the POS)",
              *refusal, origin);
  else
    log::debug(log::targets::shell, "refused: {}", *refusal);
  call.responder.reject(std::move(*refusal));
  return true;
}

}  // namespace

void route_command(AppCore& app, const BuildSpec& spec, CommandCall call) {
  namespace log = core::log;
  const CommandHandler& handler = spec.command_handler;
  bool handled = false;
  try {
    handled = route_framework_command(app, call) || refuse_own_command(app, spec.own_command_gate, call);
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
  if (!call.responder.answered() && !call.responder.deferred()) {
    // A page's promise must never hang.
    log::error(log::targets::shell, "command {} returned without answering", call.name);
    call.responder.reject("command " + call.name + " returned without an answer");
  }
}

}  // namespace mirvak::shell::detail
