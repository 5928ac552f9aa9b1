#pragma once

#include "shell/shell.hpp"

namespace mirvak::shell::detail {

// The one road of a command call, shared by the backends. The call is answered exactly once:
// by the program's handler, by the shell's not-found rejection, or by the shell when the
// handler threw or returned without answering.
//
// Framework commands ("plugin.command") and the permission gate that guards them belong in
// front of the program's handler: route_framework_command is that place.
void route_command(AppHandle& app, const CommandHandler& handler, CommandCall call);

// Answers and returns true when the call is a framework command the shell serves itself.
bool route_framework_command(AppHandle& app, CommandCall& call);

}  // namespace mirvak::shell::detail
