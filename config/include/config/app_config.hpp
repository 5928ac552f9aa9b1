#pragma once

#include "shell/app_config.hpp"

namespace mirvak::config {

// The built-in application configuration, complete, built in one call. The values are compiled
// in from config/ (app.json, capabilities.json, icons/); nothing is read at run time.
shell::AppConfig make_app_config();

}  // namespace mirvak::config
