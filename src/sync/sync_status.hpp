#pragma once

// The sync status: the sync_state row that the sync daemon writes after every pass, and the
// status the pages see (that row plus the pending and failed counts). Used by the sync daemon
// (records each pass, reads the status, tells the pages when it changed) and by the
// sync_status command (reads it).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "store/db.hpp"

namespace mirvak::sync {

inline constexpr std::string_view kSyncStatusEvent = "sync:status-changed";

// The sync status as the pages see it.
struct SyncStatus {
  bool online = true;
  std::int64_t pending = 0;
  std::int64_t failed = 0;
  std::optional<core::TimePoint> last_successful_sync_at;
  std::optional<std::string> last_error;

  bool operator==(const SyncStatus&) const = default;
};

// online, pending, failed, last_successful_sync_at ("Z" form or null), last_error.
nlohmann::ordered_json to_json(const SyncStatus& status);

// The sync_state row and the pending and failed counts, read under one lock. Throws SQLite's
// error, or "no sync_state row" when the row is missing.
SyncStatus read_sync_status(const store::DbHandle& db);

// Whether `next` is to be told after `last` (none: nothing told yet). The last sync time
// alone is no change.
bool sync_status_changed(const std::optional<SyncStatus>& last, const SyncStatus& next);

// A pass whose batch could be read: online, the online, last sync and attempt times all
// `at`, no error. Throws the store's error.
void record_pass_succeeded(const store::DbHandle& db, core::TimePoint at);

// A pass that failed: offline, the offline and attempt times `at`, the error text kept.
// Throws the store's error.
void record_pass_failed(const store::DbHandle& db, core::TimePoint at, std::string_view error_text);

}  // namespace mirvak::sync
