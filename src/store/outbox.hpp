#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace mirvak::store {

enum class OutboxStatus { Pending, InFlight, Synced, Failed };

// "pending", "in_flight", "synced", "failed".
std::string_view outbox_status_text(OutboxStatus status);
// One of the four texts, or none.
std::optional<OutboxStatus> parse_outbox_status(std::string_view text);
// A stored status: any other text reads as pending.
OutboxStatus stored_outbox_status(std::string_view text);

struct OutboxEntry {
  std::string id;
  std::string idempotency_key;
  std::string method;
  std::string path;
  std::string body_json;
  std::string headers_json;
  std::optional<std::string> restaurant_id;
  core::TimePoint created_at;
  std::int64_t attempts = 0;
  std::optional<core::TimePoint> last_attempt_at;
  std::optional<core::TimePoint> next_attempt_at;
  OutboxStatus status = OutboxStatus::Pending;
  std::optional<std::string> last_error;
};

// The thirteen members in record order; times in the reply ("Z") form.
nlohmann::ordered_json to_json(const OutboxEntry& entry);

// A result row with the thirteen columns, read by name. A time that does not parse reads as
// `now`; other column failures throw.
OutboxEntry outbox_entry_from_row(const core::sqlite::Row& row, core::TimePoint now = core::now());

struct EnqueueRequest {
  std::string method;
  std::string path;
  nlohmann::json body;                        // default null
  std::map<std::string, std::string> headers;  // default empty
  std::optional<std::string> restaurant_id;
  std::optional<std::string> idempotency_key;
};

struct EnqueueResponse {
  std::string id;
  std::string idempotency_key;
  OutboxStatus status = OutboxStatus::Pending;
  core::TimePoint queued_at;
};
// id, idempotency_key, status, queued_at ("Z" form).
nlohmann::ordered_json to_json(const EnqueueResponse& response);

struct OutboxListArgs {
  std::optional<OutboxStatus> status;
  std::uint64_t limit = 100;
  std::uint64_t offset = 0;
};

struct OutboxStats {
  std::int64_t pending = 0;
  std::int64_t in_flight = 0;
  std::int64_t synced = 0;
  std::int64_t failed = 0;
  std::optional<core::TimePoint> oldest_pending_created_at;
};
nlohmann::ordered_json to_json(const OutboxStats& stats);

// Throws core::Error "insert into outbox_entries failed" over SQLite's error.
EnqueueResponse outbox_insert(const DbHandle& db, const EnqueueRequest& request,
                              core::TimePoint now = core::now());
std::vector<OutboxEntry> outbox_list(const DbHandle& db, const OutboxListArgs& args);
OutboxStats outbox_stats(const DbHandle& db);
// Throws "no outbox entry with id {}" when nothing matched.
void outbox_retry(const DbHandle& db, std::string_view id, core::TimePoint now = core::now());
// One failed delivery: attempts + 1, the next attempt after the backoff, failed at the 20th.
void outbox_record_failure(const DbHandle& db, std::string_view id, std::string_view message,
                           core::TimePoint now = core::now());
// The delay before the next attempt after failure number n (1-based); none from the 20th on.
std::optional<std::chrono::seconds> outbox_backoff(std::int64_t failure_number);

}  // namespace mirvak::store
