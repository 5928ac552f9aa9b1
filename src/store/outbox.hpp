#pragma once

// The outbox: the durable queue of writes meant for the cloud, one row of outbox_entries
// each. Every statement on that table is here (outbox.cpp). Used by the outbox commands
// (insert, list, stats, retry; the LAN hub's submissions are to insert too), the sync daemon
// (due batch, in-flight and synced marks, failure record, requeues, purge) and the sync
// status (counts).
//
// The life of an entry, by its status column, and what moves it:
//
//   outbox_insert ---> pending ----- outbox_mark_in_flight ----> in_flight
//                       ^   ^                                     |  |  |
//                       |   +-- outbox_record_failure, 1st-19th --+  |  |
//                       +------ outbox_requeue_in_flight (start), ---+  |
//                               outbox_requeue_entry (unrecorded)       |
//                                                                       |
//                    failed <-- outbox_record_failure, 20th on ---------+
//                    synced <-- outbox_mark_synced (a 2xx answer) ------+
//                      |
//                      +-- outbox_purge_synced, 7 days after synced_at: the row is deleted
//
//   outbox_retry: any status -> pending, due at once.
//
// Only pending entries whose next attempt is due are taken by outbox_due_batch. An entry
// whose outcome could not be recorded stays in_flight until a requeue moves it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace mirvak::store {

enum class OutboxStatus { Pending, InFlight, Synced, Failed };

// "pending", "in_flight", "synced", "failed". Frozen: these texts are stored in the status
// column of existing databases and sent to the pages; every statement binds them from here.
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

// A request made ready to insert before the store lock is taken: the reply it gets once
// stored and the text of every column of its row.
struct PreparedInsert {
  EnqueueResponse response;
  std::string method;
  std::string path;
  std::string body_json;
  std::string headers_json;
  std::optional<std::string> restaurant_id;
  std::string created_at;
};

// The row of `request` queued at `now`, with fresh ids. Throws core::Error "insert into
// outbox_entries failed" when the request cannot be written as a row (text that is not UTF-8).
PreparedInsert prepare_outbox_insert(const EnqueueRequest& request, core::TimePoint now = core::now());

// The entry queued, or the error outbox_insert would have thrown for that request.
using BatchInsertResult = std::variant<EnqueueResponse, core::Error>;

// The rows in one transaction, in order: a row that fails answers the error outbox_insert
// gives it and stores nothing, and the others stay. When the transaction cannot begin or
// commit, or SQLite rolls it back, every row answers that error ("insert into outbox_entries
// failed" over SQLite's) and none is stored. One result per row, in order.
std::vector<BatchInsertResult> outbox_insert_batch(const DbHandle& db, std::span<const PreparedInsert> rows);
std::vector<OutboxEntry> outbox_list(const DbHandle& db, const OutboxListArgs& args);
OutboxStats outbox_stats(const DbHandle& db);
// Throws "no outbox entry with id {}" when nothing matched.
void outbox_retry(const DbHandle& db, std::string_view id, core::TimePoint now = core::now());
// One failed delivery: attempts + 1, the next attempt after the backoff, failed at the 20th.
void outbox_record_failure(const DbHandle& db, std::string_view id, std::string_view message,
                           core::TimePoint now = core::now());
// The delay before the next attempt after failure number n (1-based); none from the 20th on.
std::optional<std::chrono::seconds> outbox_backoff(std::int64_t failure_number);

// ---------------------------------------------------------------- the sync daemon's steps

// Up to `limit` due entries, oldest first. Throws the store's error.
std::vector<OutboxEntry> outbox_due_batch(const DbHandle& db, core::TimePoint now, std::size_t limit);

// The entry is being delivered. Throws the store's error.
void outbox_mark_in_flight(const DbHandle& db, std::string_view id);

// Delivered: synced at `now`, the server's answer kept whole, the last error cleared. Throws
// the store's error.
void outbox_mark_synced(const DbHandle& db, std::string_view id, core::TimePoint now,
                        std::string_view server_response);

// Entries left in_flight by a run that ended during a delivery go back to pending, due at
// `now`; answers how many. Throws the store's error.
std::int64_t outbox_requeue_in_flight(const DbHandle& db, core::TimePoint now);
// The same on the store's connection that the caller holds locked.
std::int64_t outbox_requeue_in_flight(core::sqlite::Connection& locked, core::TimePoint now);

// One entry still in_flight goes back to pending, due at `now`; any other status is left
// alone. For an entry whose outcome could not be recorded. Throws the store's error.
void outbox_requeue_entry(const DbHandle& db, std::string_view id, core::TimePoint now);

// Deletes synced entries whose synced_at is before `cutoff`; answers how many. Throws the
// store's error.
std::int64_t outbox_purge_synced(const DbHandle& db, core::TimePoint cutoff);

// The number of entries with that status, on a connection the caller holds locked (so that
// it can read other tables in the same state). Throws the store's error.
std::int64_t outbox_count(core::sqlite::Connection& conn, OutboxStatus status);

}  // namespace mirvak::store

namespace mirvak::core {

// "pending", "in_flight", "synced", "failed".
template <>
struct Decoder<store::OutboxStatus> {
  static store::OutboxStatus decode(const RawValue& value);
};

// method, path (required); body (null), headers ({}), restaurant_id, idempotency_key (none).
template <>
struct Decoder<store::EnqueueRequest> {
  static store::EnqueueRequest decode(const RawValue& value);
};

// status (none), limit (100), offset (0).
template <>
struct Decoder<store::OutboxListArgs> {
  static store::OutboxListArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
