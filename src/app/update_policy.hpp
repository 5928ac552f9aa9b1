#pragma once

// The install window lives with the commands that report it; start-up reads it from here.
#include "commands/update_policy.hpp"

namespace mirvak::app {
using commands::install_policy_from_env;
using commands::install_window_allows;
using commands::InstallPolicy;
using commands::parse_time_of_day;
using commands::read_time_env;
}  // namespace mirvak::app
