#pragma once

#include <memory>
#include <string>

#include "core/restaurant_context.hpp"
#include "shell/shell.hpp"
#include "store/db.hpp"
#include "store/health.hpp"

namespace mirvak::app {

inline constexpr std::string_view kMainLabel = "main";

// What start-up hands to the setup hook.
struct SetupContext {
  std::string pos_url;
  std::string device_id;
  store::DbHandle db;
  std::shared_ptr<store::HealthHandle> health;
  std::shared_ptr<core::RestaurantContext> restaurant;
  bool autostart = false;
};

// Runs once on the main thread when the event loop is ready.
void setup_app(shell::AppHandle& app, const SetupContext& ctx);

}  // namespace mirvak::app
