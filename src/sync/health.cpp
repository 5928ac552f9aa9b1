/*
 * Holds the process's single health snapshot and publishes its changes. A writer passes a change
 * callback to write_health. HealthHandle::update applies it under the mutex, recomputes status and
 * tooltip with health_tooltip, and compares the result with health_changed. Only after that,
 * outside the lock, does publish_health send the event and the tray tooltip through the sink.
 * to_json and health_status_text shape the payload.
 */
#include "sync/health.hpp"

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/json_reply.hpp"
#include "core/log.hpp"

namespace mirvak::sync {

namespace log = core::log;

std::string_view health_status_text(HealthStatus status) {
  switch (status) {
    case HealthStatus::Ok: return "ok";
    case HealthStatus::Degraded: return "degraded";
    case HealthStatus::Offline: return "offline";
  }
  // Reached only for a value outside the three enumerators.
  return "ok";
}

nlohmann::ordered_json to_json(const HealthSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = health_status_text(snapshot.status);
  out["wanOnline"] = snapshot.wan_online;
  out["outboxPending"] = snapshot.outbox_pending;
  // A missing last sync time goes out as JSON null.
  out["lastSyncAt"] = core::or_null(snapshot.last_sync_at);
  out["tooltip"] = snapshot.tooltip;
  return out;
}

void health_tooltip(HealthSnapshot& snapshot) {
  const std::uint32_t n = snapshot.outbox_pending;
  std::string summary;
  // Status comes from WAN state and pending count alone. Online with 0 pending is Ok; online with
  // 3 is Degraded with "3 orders waiting to sync". Offline is Offline whatever the count, with " ·
  // 3 pending" added when any are waiting.
  if (snapshot.wan_online) {
    if (n > 0) {
      snapshot.status = HealthStatus::Degraded;
      summary = fmt::format("Online · {} order{} waiting to sync", n, n == 1 ? "" : "s");
    } else {
      snapshot.status = HealthStatus::Ok;
      summary = "Online · synced";
    }
  } else {
    snapshot.status = HealthStatus::Offline;
    summary = "Offline — orders saved locally";
    if (n > 0) summary += fmt::format(" · {} pending", n);
  }
  snapshot.tooltip = fmt::format("Mirvak POS — {}", summary);
}

// The tooltip is derived from these same fields, so it needs no check of its own; a change of
// last_sync_at alone is stored without sending.
bool health_changed(const HealthSnapshot& before, const HealthSnapshot& after) {
  return before.status != after.status || before.wan_online != after.wan_online ||
         before.outbox_pending != after.outbox_pending;
}

HealthSnapshot HealthHandle::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::optional<HealthSnapshot> HealthHandle::update(const std::function<void(HealthSnapshot&)>& change) {
  std::lock_guard lock(mutex_);
  const HealthSnapshot before = snapshot_;
  change(snapshot_);
  // Recomputed after every change, so a writer never sets status or tooltip itself, and any value
  // it puts there is overwritten.
  health_tooltip(snapshot_);
  // before was copied before change ran, so the comparison sees exactly this writer's effect.
  if (!health_changed(before, snapshot_)) return std::nullopt;
  // A copy is returned so the caller can publish after the lock is released; sink calls never run
  // under the mutex.
  return snapshot_;
}

core::SendFailure emit_app_health(core::EventSink& sink, const HealthSnapshot& snapshot) {
  return sink.emit_ordered(kHealthEvent, to_json(snapshot));
}

core::SendFailure update_tray_tooltip(core::EventSink& sink, const std::string& tooltip) {
  return sink.set_tray_tooltip(kTrayId, tooltip);
}

void publish_health(core::EventSink& sink, const HealthSnapshot& snapshot) {
  if (auto failure = emit_app_health(sink, snapshot))
    log::warn(log::targets::health, "failed to emit app:health: {}", *failure);
  if (auto failure = update_tray_tooltip(sink, snapshot.tooltip))
    log::warn(log::targets::health, "failed to update tray tooltip: {}", *failure);
}

bool write_health(core::EventSink& sink, HealthHandle& health,
                  const std::function<void(HealthSnapshot&)>& change) {
  const auto changed = health.update(change);
  // An unchanged snapshot sends nothing and answers false.
  if (!changed) return false;
  publish_health(sink, *changed);
  return true;
}

}  // namespace mirvak::sync
