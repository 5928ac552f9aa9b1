#pragma once

// The health status shown to the cashier: one snapshot per process, written by the
// connectivity probe (WAN state) and the sync daemon (pending count, last sync time). A change
// of status, WAN state or pending count goes to the pages as "app:health" and to the tray
// icon's tooltip; a change of the last sync time or of the tooltip text alone is only stored.
// Both writers send through the event sink.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/event_sink.hpp"

namespace mirvak::sync {

enum class HealthStatus { Ok, Degraded, Offline };

// "ok", "degraded", "offline".
std::string_view health_status_text(HealthStatus status);

inline constexpr std::string_view kHealthEvent = "app:health";
inline constexpr std::string_view kTrayId = "mirvak-tray";
inline constexpr std::string_view kStartingTooltip = "Mirvak POS — starting…";

struct HealthSnapshot {
  HealthStatus status = HealthStatus::Ok;
  bool wan_online = true;
  std::uint32_t outbox_pending = 0;
  std::optional<std::string> last_sync_at;  // stored time form
  std::string tooltip = std::string(kStartingTooltip);

  bool operator==(const HealthSnapshot&) const = default;
};

// The "app:health" payload: status, wanOnline, outboxPending, lastSyncAt, tooltip.
nlohmann::ordered_json to_json(const HealthSnapshot& snapshot);

// Recomputes status and tooltip from the WAN state and the pending count.
void health_tooltip(HealthSnapshot& snapshot);

// Whether a change from `before` to `after` is sent: status, WAN state or pending count.
bool health_changed(const HealthSnapshot& before, const HealthSnapshot& after);

// The one health snapshot of the process, behind its mutex. Created at start with the
// initial snapshot; shared by start-up, the setup hook, the probe and the sync daemon.
class HealthHandle {
 public:
  HealthHandle() = default;
  explicit HealthHandle(HealthSnapshot initial) : snapshot_(std::move(initial)) {}
  HealthHandle(const HealthHandle&) = delete;
  HealthHandle& operator=(const HealthHandle&) = delete;

  // A copy taken under the lock.
  HealthSnapshot snapshot() const;

  // The writers' locked half: under the lock, `change` alters the writer's own fields, then
  // status and tooltip are recomputed. Answers a copy of the new snapshot when it is to be
  // sent (status, WAN state or pending count changed), none otherwise. Sending is the
  // caller's, after the lock is released: see write_health.
  std::optional<HealthSnapshot> update(const std::function<void(HealthSnapshot&)>& change);

 private:
  mutable std::mutex mutex_;
  HealthSnapshot snapshot_;
};

// Sends "app:health" with the snapshot to every web view.
[[nodiscard]] core::SendFailure emit_app_health(core::EventSink& sink, const HealthSnapshot& snapshot);

// Sets the tooltip of the tray icon "mirvak-tray" when that icon exists (the shell hands it
// to the main thread); nothing when it does not.
[[nodiscard]] core::SendFailure update_tray_tooltip(core::EventSink& sink, const std::string& tooltip);

// Sends a changed snapshot: "app:health", then the tray tooltip. Each failure is logged as a
// warning and does not stop the other.
void publish_health(core::EventSink& sink, const HealthSnapshot& snapshot);

// The whole writers' contract: update() and, when it answers a snapshot, publish_health()
// after the lock has been released. Answers whether the change was sent.
bool write_health(core::EventSink& sink, HealthHandle& health,
                  const std::function<void(HealthSnapshot&)>& change);

}  // namespace mirvak::sync
