/*
 * Keeps a durable queue of outgoing requests in outbox_entries and moves each one through its
 * statuses. An entry is enqueued as pending and due at once, picked by outbox_due_batch and marked
 * in_flight. It is then marked synced, or on failure returned to pending with a growing delay
 * until the twentieth failure leaves it failed. Status texts come from outbox_status_text and are
 * bound as parameters. Cached statements are reset on exit; DbHandle functions take the Db lock
 * themselves, while Connection ones expect the caller to hold it. Decoders for the status, enqueue
 * requests and list arguments close the file.
 */
#include "store/outbox.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/error.hpp"
#include "core/json_reply.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace mirvak::store {

using core::Error;
using core::sqlite::Connection;
using core::sqlite::ResetOnExit;
using core::sqlite::Row;
using core::sqlite::SqliteError;
using core::sqlite::Statement;

namespace {

// Status texts are bound from outbox_status_text, never written into the statements.
constexpr const char* kInsert =
    "INSERT INTO outbox_entries (id, idempotency_key, method, path, body_json, headers_json, "
    "restaurant_id, created_at, status, next_attempt_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The thirteen columns of OutboxEntry, in record order: the one list every SELECT uses.
#define MIRVAK_OUTBOX_COLUMNS                                                         \
  "SELECT id, idempotency_key, method, path, body_json, headers_json, restaurant_id, " \
  "created_at, attempts, last_attempt_at, next_attempt_at, status, last_error "       \
  "FROM outbox_entries "

// Newest first; LIMIT ?1 and OFFSET ?2 page through all entries.
constexpr const char* kListAll =
    MIRVAK_OUTBOX_COLUMNS "ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";
// The same page for one status, with the status as ?1 shifting limit and offset to ?2 and ?3.
constexpr const char* kListByStatus =
    MIRVAK_OUTBOX_COLUMNS "WHERE status = ?1 ORDER BY created_at DESC LIMIT ?2 OFFSET ?3";
// Pending entries with no next_attempt_at or one at or before ?1, compared as stored time texts,
// oldest first, at most ?2.
constexpr const char* kDueBatch =
    MIRVAK_OUTBOX_COLUMNS
    "WHERE status = ?3 AND (next_attempt_at IS NULL OR next_attempt_at <= ?1) "
    "ORDER BY created_at LIMIT ?2";

#undef MIRVAK_OUTBOX_COLUMNS

// One row per stored status text, including texts outbox_stats does not recognise.
constexpr const char* kCountByStatus =
    "SELECT status, COUNT(*) FROM outbox_entries GROUP BY status";
constexpr const char* kCountOfStatus = "SELECT COUNT(*) FROM outbox_entries WHERE status = ?1";
// Oldest created_at among pending and in-flight entries; feeds oldest_pending_created_at.
constexpr const char* kOldestOpen =
    "SELECT created_at FROM outbox_entries WHERE status IN (?1, ?2) "
    "ORDER BY created_at LIMIT 1";
// Matches by id alone, whatever the status; attempts are left as they are.
constexpr const char* kRetry =
    "UPDATE outbox_entries SET status = ?3, next_attempt_at = ?1, last_error = NULL "
    "WHERE id = ?2";
constexpr const char* kAttempts = "SELECT attempts FROM outbox_entries WHERE id = ?1";
// Only this statement writes attempts, so it counts recorded failures.
constexpr const char* kRecordFailure =
    "UPDATE outbox_entries SET attempts = ?1, last_attempt_at = ?2, next_attempt_at = ?3, "
    "status = ?4, last_error = ?5 WHERE id = ?6";
constexpr const char* kMarkInFlight = "UPDATE outbox_entries SET status = ?2 WHERE id = ?1";
constexpr const char* kMarkSynced =
    "UPDATE outbox_entries SET status = ?4, synced_at = ?1, server_response = ?2, "
    "last_error = NULL WHERE id = ?3";
// Every in-flight entry goes back to pending, due at ?1.
constexpr const char* kRequeueInFlight =
    "UPDATE outbox_entries SET status = ?2, next_attempt_at = ?1 WHERE status = ?3";
// Applies only while the entry is still in flight; a synced or failed entry is untouched.
constexpr const char* kRequeueEntry =
    "UPDATE outbox_entries SET status = ?3, next_attempt_at = ?1 WHERE id = ?2 AND status = ?4";
// A NULL synced_at never compares below the cutoff, so such rows stay.
constexpr const char* kPurgeSynced =
    "DELETE FROM outbox_entries WHERE status = ?2 AND synced_at < ?1";

// The twentieth failed delivery gives up.
constexpr std::int64_t kLastRetriedFailure = 19;

// SQLite takes signed 64-bit values; a larger count means "all of them" anyway.
std::int64_t clamp_count(std::uint64_t value) {
  // Example: 2^64 − 1 becomes 9223372036854775807, while 100 passes unchanged.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

// Stored text that does not parse as RFC 3339 yields fallback instead of failing the read.
core::TimePoint time_or(const std::string& text, core::TimePoint fallback) {
  return core::parse_rfc3339(text).value_or(fallback);
}

// NULL stays nullopt; text that is present but unparseable becomes fallback.
std::optional<core::TimePoint> optional_time(const Row& row, std::string_view column,
                                             core::TimePoint fallback) {
  auto text = row.optional_text(column);
  if (!text) return std::nullopt;
  return time_or(*text, fallback);
}

}  // namespace

std::string_view outbox_status_text(OutboxStatus status) {
  switch (status) {
    case OutboxStatus::Pending:
      return "pending";
    case OutboxStatus::InFlight:
      return "in_flight";
    case OutboxStatus::Synced:
      return "synced";
    case OutboxStatus::Failed:
      return "failed";
  }
  // Reached only for a value outside the four enumerators.
  return "pending";
}

// Exact, case-sensitive match; "Pending" gives nullopt.
std::optional<OutboxStatus> parse_outbox_status(std::string_view text) {
  if (text == "pending") return OutboxStatus::Pending;
  if (text == "in_flight") return OutboxStatus::InFlight;
  if (text == "synced") return OutboxStatus::Synced;
  if (text == "failed") return OutboxStatus::Failed;
  return std::nullopt;
}

// Unknown stored text reads as Pending, so such a row lists as pending though outbox_stats counts
// it nowhere.
OutboxStatus stored_outbox_status(std::string_view text) {
  return parse_outbox_status(text).value_or(OutboxStatus::Pending);
}

// ordered_json keeps keys in insertion order; absent optionals become JSON null.
nlohmann::ordered_json to_json(const OutboxEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["idempotency_key"] = entry.idempotency_key;
  out["method"] = entry.method;
  out["path"] = entry.path;
  out["body_json"] = entry.body_json;
  out["headers_json"] = entry.headers_json;
  out["restaurant_id"] = core::or_null(entry.restaurant_id);
  out["created_at"] = core::to_reply_time(entry.created_at);
  out["attempts"] = entry.attempts;
  out["last_attempt_at"] = core::reply_time_or_null(entry.last_attempt_at);
  out["next_attempt_at"] = core::reply_time_or_null(entry.next_attempt_at);
  out["status"] = outbox_status_text(entry.status);
  out["last_error"] = core::or_null(entry.last_error);
  return out;
}

// Columns are read by name, so the statement must select the outbox column list; now replaces any
// stored time that does not parse.
OutboxEntry outbox_entry_from_row(const Row& row, core::TimePoint now) {
  OutboxEntry entry;
  entry.id = row.text("id");
  entry.idempotency_key = row.text("idempotency_key");
  entry.method = row.text("method");
  entry.path = row.text("path");
  entry.body_json = row.text("body_json");
  entry.headers_json = row.text("headers_json");
  entry.restaurant_id = row.optional_text("restaurant_id");
  entry.created_at = time_or(row.text("created_at"), now);
  entry.attempts = row.int64("attempts");
  entry.last_attempt_at = optional_time(row, "last_attempt_at", now);
  entry.next_attempt_at = optional_time(row, "next_attempt_at", now);
  entry.status = stored_outbox_status(row.text("status"));
  entry.last_error = row.optional_text("last_error");
  return entry;
}

nlohmann::ordered_json to_json(const EnqueueResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = response.id;
  out["idempotency_key"] = response.idempotency_key;
  out["status"] = outbox_status_text(response.status);
  out["queued_at"] = core::to_reply_time(response.queued_at);
  return out;
}

// The oldest time is null when no entry is open or its text does not parse.
nlohmann::ordered_json to_json(const OutboxStats& stats) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pending"] = stats.pending;
  out["in_flight"] = stats.in_flight;
  out["synced"] = stats.synced;
  out["failed"] = stats.failed;
  out["oldest_pending_created_at"] = core::reply_time_or_null(stats.oldest_pending_created_at);
  return out;
}

namespace {

constexpr const char* kInsertFailed = "insert into outbox_entries failed";

// Throws SqliteError.
void insert_row(Connection& conn, const PreparedInsert& row) {
  // The statement stays cached on the connection; ResetOnExit resets it on return or throw so the
  // next use starts clean.
  Statement& insert = conn.cached(kInsert);
  ResetOnExit reset(insert);
  // next_attempt_at starts equal to created_at, so a new entry is due at once.
  insert.bind_all(row.response.id, row.response.idempotency_key, row.method, row.path, row.body_json,
                  row.headers_json, row.restaurant_id, row.created_at, outbox_status_text(OutboxStatus::Pending),
                  row.created_at);
  insert.run();
}

void run_cached(Connection& conn, const char* sql) {
  Statement& st = conn.cached(sql);
  ResetOnExit reset(st);
  st.run();
}

}  // namespace

// Builds the row without touching the database, so callers can prepare outside the Db lock; the id
// is always a new UUID v4.
PreparedInsert prepare_outbox_insert(const EnqueueRequest& request, core::TimePoint now) {
  PreparedInsert row;
  row.response.id = core::uuid_v4();
  // A caller-given key is kept as is; the UNIQUE column makes a repeated key fail at insert.
  row.response.idempotency_key = request.idempotency_key ? *request.idempotency_key : core::uuid_v4();
  row.response.status = OutboxStatus::Pending;
  row.response.queued_at = now;
  // nlohmann::json keeps object members in ascending order, so the body is written in that
  // order at every depth.
  try {
    // The headers map becomes a JSON object of strings.
    row.headers_json = nlohmann::json(request.headers).dump();
    row.body_json = request.body.dump();
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot be written as JSON.
    throw Error::with_cause(kInsertFailed, e.what());
  }
  // Example: "post" is stored as "POST".
  row.method = core::upper_ascii(request.method);
  row.path = request.path;
  row.restaurant_id = request.restaurant_id;
  row.created_at = core::to_stored_time(now);
  return row;
}

// Prepares before locking, so JSON writing and UUID generation never hold the Db lock; a duplicate
// idempotency key fails at the insert and is rethrown as Error.
EnqueueResponse outbox_insert(const DbHandle& db, const EnqueueRequest& request,
                              core::TimePoint now) {
  PreparedInsert row = prepare_outbox_insert(request, now);
  try {
    auto conn = db->lock();
    insert_row(*conn, row);
  } catch (const SqliteError& e) {
    throw Error(kInsertFailed, e);
  }
  return std::move(row.response);
}

// Each result starts as the row's response and is replaced by an Error when that row fails; left
// holds the indices still to insert. Example with rows 0, 1 and 2: if row 1 fails alone, it gets
// its error and 0 and 2 commit. If its failure ends the transaction, the loop begins again with 0
// and 2. Each restart removes one index, so the loop ends.
std::vector<BatchInsertResult> outbox_insert_batch(const DbHandle& db, std::span<const PreparedInsert> rows) {
  std::vector<BatchInsertResult> results;
  results.reserve(rows.size());
  for (const auto& row : rows) results.emplace_back(row.response);
  std::vector<std::size_t> left(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) left[i] = i;

  auto conn = db->lock();
  while (!left.empty()) {
    try {
      // IMMEDIATE takes the write lock at the start, so a busy database fails here rather than
      // part way through the batch.
      run_cached(*conn, "BEGIN IMMEDIATE");
      bool undone = false;
      for (auto it = left.begin(); it != left.end();) {
        try {
          insert_row(*conn, rows[*it]);
          ++it;
        } catch (const SqliteError& e) {
          // Most failures undo only their own statement; some make SQLite undo the whole
          // transaction, and then the rows before this one are inserted again.
          results[*it] = Error(kInsertFailed, e);
          it = left.erase(it);
          // autocommit on after a failed statement means SQLite rolled back the whole transaction.
          if (conn->autocommit()) {
            undone = true;
            break;
          }
        }
      }
      // Reruns with the remaining rows; the erased row keeps its own error.
      if (undone) continue;
      run_cached(*conn, "COMMIT");
    } catch (const SqliteError& e) {
      // Nothing of the batch is stored: every row that was to be answers the failure.
      if (!conn->autocommit()) {
        try {
          run_cached(*conn, "ROLLBACK");
        } catch (const SqliteError&) {
          // Nothing more can be undone from here; the batch's answer is the first failure.
        }
      }
      // The same failure goes to every row still in left; rows erased earlier keep their own
      // error.
      const Error failure(kInsertFailed, e);
      for (std::size_t i : left) results[i] = failure;
    }
    // A pass that commits or fails ends the loop; only continue repeats it.
    break;
  }
  return results;
}

// now is read once and serves only as the fallback for unparseable stored times.
std::vector<OutboxEntry> outbox_list(const DbHandle& db, const OutboxListArgs& args) {
  const core::TimePoint now = core::now();
  std::vector<OutboxEntry> entries;
  auto conn = db->lock();
  Statement& select = conn->cached(args.status ? kListByStatus : kListAll);
  ResetOnExit reset(select);
  // Placeholders are numbered in bind order: a status takes ?1 and pushes limit and offset to ?2
  // and ?3.
  int index = 0;
  if (args.status) select.bind(++index, outbox_status_text(*args.status));
  select.bind(++index, clamp_count(args.limit));
  select.bind(++index, clamp_count(args.offset));
  while (select.step()) entries.push_back(outbox_entry_from_row(select.row(), now));
  return entries;
}

// Counts start at zero, so a status with no rows reports 0.
OutboxStats outbox_stats(const DbHandle& db) {
  OutboxStats stats;
  // Both queries under one lock: the counts and the oldest time describe one state.
  auto conn = db->lock();
  {
    Statement& counts = conn->cached(kCountByStatus);
    ResetOnExit reset(counts);
    while (counts.step()) {
      const Row row = counts.row();
      const auto status = parse_outbox_status(row.text(0));
      if (!status) continue;  // a status text we do not know is counted nowhere
      const std::int64_t n = row.int64(1);
      switch (*status) {
        case OutboxStatus::Pending:
          stats.pending = n;
          break;
        case OutboxStatus::InFlight:
          stats.in_flight = n;
          break;
        case OutboxStatus::Synced:
          stats.synced = n;
          break;
        case OutboxStatus::Failed:
          stats.failed = n;
          break;
      }
    }
  }
  {
    Statement& oldest = conn->cached(kOldestOpen);
    ResetOnExit reset(oldest);
    oldest.bind_all(outbox_status_text(OutboxStatus::Pending), outbox_status_text(OutboxStatus::InFlight));
    if (oldest.step()) stats.oldest_pending_created_at = core::parse_rfc3339(oldest.row().text(0));
  }
  return stats;
}

// Sets the entry back to pending, due now, with last_error cleared, whatever its status, even
// synced; attempts are kept.
void outbox_retry(const DbHandle& db, std::string_view id, core::TimePoint now) {
  std::int64_t changed = 0;
  {
    auto conn = db->lock();
    Statement& update = conn->cached(kRetry);
    ResetOnExit reset(update);
    update.bind_all(core::to_stored_time(now), id, outbox_status_text(OutboxStatus::Pending));
    update.run();
    changed = conn->changes();
  }
  // The lock is already released when the missing id is reported.
  if (changed == 0) throw Error(fmt::format("no outbox entry with id {}", id));
}

// Gives the delay after the given failure: 1 or less 5 s, 2 15 s, 3 45 s, 4 120 s, 5 to 19 300 s.
// A count of 20 or more gives nullopt, meaning give up.
std::optional<std::chrono::seconds> outbox_backoff(std::int64_t failure_number) {
  using std::chrono::seconds;
  if (failure_number > kLastRetriedFailure) return std::nullopt;
  switch (failure_number) {
    case 2:
      return seconds(15);
    case 3:
      return seconds(45);
    case 4:
      return seconds(120);
    default:
      return failure_number <= 1 ? seconds(5) : seconds(300);
  }
}

// Example: stored attempts 3 makes this failure 4, so the entry stays pending with next_attempt_at
// at now + 120 s. Stored attempts 19 makes failure 20, which becomes Failed with next_attempt_at
// NULL.
void outbox_record_failure(const DbHandle& db, std::string_view id, std::string_view message,
                           core::TimePoint now) {
  // One lock from the read of attempts to the update: no other writer can move it between.
  auto conn = db->lock();
  // An unknown id keeps failure 1, and the update then changes no row.
  std::int64_t failure = 1;
  {
    Statement& select = conn->cached(kAttempts);
    ResetOnExit reset(select);
    select.bind(1, id);
    if (select.step()) {
      const std::int64_t attempts = select.row().int64(0);
      // Saturates at the int64 maximum instead of overflowing.
      failure = attempts < std::numeric_limits<std::int64_t>::max() ? attempts + 1 : attempts;
    }
  }

  const auto delay = outbox_backoff(failure);
  const OutboxStatus status = delay ? OutboxStatus::Pending : OutboxStatus::Failed;
  std::optional<std::string> next_attempt_at;
  if (delay) next_attempt_at = core::to_stored_time(now + *delay);

  Statement& update = conn->cached(kRecordFailure);
  ResetOnExit reset(update);
  // attempts becomes the failure number, last_attempt_at becomes now and message becomes
  // last_error.
  update.bind_all(failure, core::to_stored_time(now), next_attempt_at, outbox_status_text(status),
                  message, id);
  update.run();
}

// ---------------------------------------------------------------- the sync daemon's steps

namespace {

// Runs one cached statement with `bind` applied; answers the rows it changed.
template <typename Bind>
std::int64_t run_changes(core::sqlite::Connection& conn, const char* sql, Bind&& bind) {
  // changes() is read right after the run, while the caller still holds the lock, so it counts
  // this statement's rows.
  Statement& st = conn.cached(sql);
  ResetOnExit reset(st);
  bind(st);
  st.run();
  return conn.changes();
}
template <typename Bind>
std::int64_t run_changes(const DbHandle& db, const char* sql, Bind&& bind) {
  auto conn = db->lock();
  return run_changes(conn.conn(), sql, std::forward<Bind>(bind));
}

}  // namespace

// Selecting leaves every status as it is; moving an entry to in_flight is the separate
// outbox_mark_in_flight call.
std::vector<OutboxEntry> outbox_due_batch(const DbHandle& db, core::TimePoint now, std::size_t limit) {
  const std::string stamp = core::to_stored_time(now);
  std::vector<OutboxEntry> batch;
  auto conn = db->lock();
  Statement& st = conn->cached(kDueBatch);
  ResetOnExit reset(st);
  st.bind_all(stamp, clamp_count(limit), outbox_status_text(OutboxStatus::Pending));
  while (st.step()) batch.push_back(outbox_entry_from_row(st.row(), now));
  return batch;
}

// Matches by id alone and ignores the change count, so an unknown id passes silently.
void outbox_mark_in_flight(const DbHandle& db, std::string_view id) {
  run_changes(db, kMarkInFlight,
              [&](Statement& st) { st.bind_all(id, outbox_status_text(OutboxStatus::InFlight)); });
}

// Keeps the server's response text and clears last_error.
void outbox_mark_synced(const DbHandle& db, std::string_view id, core::TimePoint now,
                        std::string_view server_response) {
  const std::string stamp = core::to_stored_time(now);
  run_changes(db, kMarkSynced, [&](Statement& st) {
    st.bind_all(stamp, server_response, id, outbox_status_text(OutboxStatus::Synced));
  });
}

// Takes a connection the caller has already locked, so it can run with other statements under one
// lock; answers how many entries were requeued.
std::int64_t outbox_requeue_in_flight(core::sqlite::Connection& locked, core::TimePoint now) {
  const std::string stamp = core::to_stored_time(now);
  return run_changes(locked, kRequeueInFlight, [&](Statement& st) {
    st.bind_all(stamp, outbox_status_text(OutboxStatus::Pending), outbox_status_text(OutboxStatus::InFlight));
  });
}

std::int64_t outbox_requeue_in_flight(const DbHandle& db, core::TimePoint now) {
  auto conn = db->lock();
  return outbox_requeue_in_flight(conn.conn(), now);
}

// The entry is due again at now; an entry no longer in flight is left alone.
void outbox_requeue_entry(const DbHandle& db, std::string_view id, core::TimePoint now) {
  const std::string stamp = core::to_stored_time(now);
  run_changes(db, kRequeueEntry, [&](Statement& st) {
    st.bind_all(stamp, id, outbox_status_text(OutboxStatus::Pending), outbox_status_text(OutboxStatus::InFlight));
  });
}

// Answers the number of deleted rows.
std::int64_t outbox_purge_synced(const DbHandle& db, core::TimePoint cutoff) {
  const std::string stamp = core::to_stored_time(cutoff);
  return run_changes(db, kPurgeSynced,
                     [&](Statement& st) { st.bind_all(stamp, outbox_status_text(OutboxStatus::Synced)); });
}

// Expects the caller to hold the Db lock.
std::int64_t outbox_count(Connection& conn, OutboxStatus status) {
  Statement& st = conn.cached(kCountOfStatus);
  ResetOnExit reset(st);
  st.bind(1, outbox_status_text(status));
  if (!st.step()) throw Error("count query answered no row");
  return st.row().int64(0);
}

}  // namespace mirvak::store

namespace mirvak::core {

using store::OutboxStatus;

// Accepts the same four texts that outbox_status_text writes; the table is built once.
store::OutboxStatus Decoder<OutboxStatus>::decode(const RawValue& value) {
  static const Variants<OutboxStatus> variants{
      {store::outbox_status_text(OutboxStatus::Pending), OutboxStatus::Pending},
      {store::outbox_status_text(OutboxStatus::InFlight), OutboxStatus::InFlight},
      {store::outbox_status_text(OutboxStatus::Synced), OutboxStatus::Synced},
      {store::outbox_status_text(OutboxStatus::Failed), OutboxStatus::Failed},
  };
  return variants.decode(value);
}

// body defaults to null and headers to an empty map when absent.
store::EnqueueRequest Decoder<store::EnqueueRequest>::decode(const RawValue& value) {
  using R = store::EnqueueRequest;
  static const auto record = Record<R>("EnqueueRequest")
                                 .field("method", &R::method)
                                 .field("path", &R::path)
                                 .field("body", &R::body, nullptr)
                                 .field("headers", &R::headers, std::map<std::string, std::string>{})
                                 .field("restaurant_id", &R::restaurant_id)
                                 .field("idempotency_key", &R::idempotency_key);
  return record.decode(value);
}

// limit defaults to 100 and offset to 0.
store::OutboxListArgs Decoder<store::OutboxListArgs>::decode(const RawValue& value) {
  using A = store::OutboxListArgs;
  static const auto record = Record<A>("OutboxListArgs")
                                 .field("status", &A::status)
                                 .field("limit", &A::limit, 100)
                                 .field("offset", &A::offset, 0);
  return record.decode(value);
}

}  // namespace mirvak::core
