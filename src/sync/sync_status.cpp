/*
 * Keeps the single sync_state row (id 1) in step with each pass and reads it back as the status
 * the pages see. The two record functions each overwrite that row with one cached UPDATE.
 * read_sync_status combines the row with the outbox's pending and failed counts under one
 * connection lock, so all five values come from the same moment. to_json and sync_status_changed
 * then shape what is sent and decide whether to send it.
 */
#include "sync/sync_status.hpp"

#include "core/error.hpp"
#include "core/json_reply.hpp"
#include "store/outbox.hpp"

namespace mirvak::sync {

using core::Error;
using core::sqlite::ResetOnExit;
using core::sqlite::Statement;

namespace {

constexpr const char* kReadState =
    "SELECT online, last_successful_sync_at, last_error FROM sync_state WHERE id = 1";
// ?1 is bound once and fills all three time columns, so they always hold the same stamp.
constexpr const char* kPassSucceeded =
    "UPDATE sync_state SET online = 1, last_online_at = ?1, last_successful_sync_at = ?1, "
    "last_attempt_at = ?1, last_error = NULL WHERE id = 1";
// last_successful_sync_at is left untouched, so after a failed pass the status still shows when
// the last good pass was.
constexpr const char* kPassFailed =
    "UPDATE sync_state SET online = 0, last_offline_at = ?1, last_attempt_at = ?1, last_error = ?2 "
    "WHERE id = 1";

}  // namespace

nlohmann::ordered_json to_json(const SyncStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["online"] = status.online;
  out["pending"] = status.pending;
  out["failed"] = status.failed;
  out["last_successful_sync_at"] = core::reply_time_or_null(status.last_successful_sync_at);
  out["last_error"] = core::or_null(status.last_error);
  return out;
}

SyncStatus read_sync_status(const store::DbHandle& db) {
  auto conn = db->lock();
  SyncStatus status;
  {
    Statement& st = conn->cached(kReadState);
    ResetOnExit reset(st);
    if (!st.step()) throw Error("no sync_state row");
    const auto row = st.row();
    status.online = row.int64(0) == 1;
    // A NULL column leaves the time empty, which to_json turns into null.
    if (auto text = row.optional_text(1)) status.last_successful_sync_at = core::parse_rfc3339(*text);
    status.last_error = row.optional_text(2);
  }
  status.pending = store::outbox_count(*conn, store::OutboxStatus::Pending);
  status.failed = store::outbox_count(*conn, store::OutboxStatus::Failed);
  return status;
}

bool sync_status_changed(const std::optional<SyncStatus>& last, const SyncStatus& next) {
  return !last || last->online != next.online || last->pending != next.pending || last->failed != next.failed ||
         last->last_error != next.last_error;
}

void record_pass_succeeded(const store::DbHandle& db, core::TimePoint at) {
  const std::string stamp = core::to_stored_time(at);
  auto conn = db->lock();
  Statement& st = conn->cached(kPassSucceeded);
  ResetOnExit reset(st);
  st.bind(1, stamp).run();
}

void record_pass_failed(const store::DbHandle& db, core::TimePoint at, std::string_view error_text) {
  const std::string stamp = core::to_stored_time(at);
  auto conn = db->lock();
  Statement& st = conn->cached(kPassFailed);
  ResetOnExit reset(st);
  st.bind(1, stamp).bind(2, error_text).run();
}

}  // namespace mirvak::sync
