/*
 * Removes a reader's entry under the registry lock and then raises its stop flag outside the lock.
 * The reader thread later opens a latch once its port is closed, and others can wait on that
 * latch.
 */
#include "peripherals/scale_registry.hpp"

namespace mirvak::peripherals {

void ReaderControl::mark_closed() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ReaderControl::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate makes a mark_closed() that came before the wait still count; false means the
  // time ran out first.
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::optional<ScaleHandle> scale_registry_stop(ScaleRegistry& registry, const std::string& id) {
  std::optional<ScaleHandle> removed;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.scales.find(id);
    if (it == registry.scales.end()) return std::nullopt;
    removed = std::move(it->second);
    registry.scales.erase(it);
  }
  removed->control->request_stop();
  return removed;
}

}  // namespace mirvak::peripherals
