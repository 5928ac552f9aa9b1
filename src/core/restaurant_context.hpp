#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace mirvak::core {

// The current restaurant: one cell per process, empty at start, never stored.
// Written by the renderer, read by the LAN hub.
class RestaurantContext {
 public:
  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return id_;
  }
  void set(std::optional<std::string> id) {
    std::unique_lock lock(mutex_);
    id_ = std::move(id);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> id_;
};

}  // namespace mirvak::core
