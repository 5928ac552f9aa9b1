#pragma once

#include <memory>
#include <string>

#include "core/restaurant_context.hpp"

namespace mirvak::commands {

// The device id and the process's one restaurant cell, which the LAN hub shares.
struct RuntimeContext {
  std::string device_id;
  std::shared_ptr<core::RestaurantContext> restaurant;
};

}  // namespace mirvak::commands
