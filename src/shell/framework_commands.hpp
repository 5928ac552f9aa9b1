#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_core.hpp"

namespace mirvak::shell::detail {

// Runs a framework command ("plugin.command") that the permission gate has let through.
// Answers nullopt when the name is not one the shell knows.
std::optional<Reply> run_framework_command(AppCore& app, CommandCall& call);

// The framework commands the shell serves.
bool is_served_framework_command(std::string_view name);

}  // namespace mirvak::shell::detail
