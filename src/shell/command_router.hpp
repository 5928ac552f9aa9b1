#pragma once

#include "shell/builder.hpp"

namespace mirvak::shell::detail {
class AppCore;
}

namespace mirvak::shell::detail {

// The one road of a command call, shared by the backends. The call is answered exactly once:
// by a permission gate, by the program's handler, by the shell's not-found rejection, or by the
// shell when the handler threw or returned without answering.
//
// Framework commands ("plugin.command") and the permission gate that guards them belong in
// front of the program's handler: route_framework_command is that place. Every other name
// passes the BuildSpec's own-command gate before the handler sees it.
void route_command(AppCore& app, const BuildSpec& spec, CommandCall call);

// Answers and returns true when the call is a framework command the shell serves itself.
bool route_framework_command(AppCore& app, CommandCall& call);

}  // namespace mirvak::shell::detail
