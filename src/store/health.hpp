#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace mirvak::store {

enum class HealthStatus { Ok, Degraded, Offline };

struct HealthSnapshot {
  HealthStatus status = HealthStatus::Ok;
  bool wan_online = true;
  std::uint32_t outbox_pending = 0;
  std::optional<std::string> last_sync_at;  // stored time form
  std::string tooltip = "Mirvak POS — starting…";
};

// The one health snapshot of the process, behind its mutex.
struct HealthHandle {
  std::mutex mutex;
  HealthSnapshot snapshot;
};

}  // namespace mirvak::store
