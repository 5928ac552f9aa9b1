/*
 * Runs the sync daemon that pushes outbox entries to the cloud and keeps the sync_state row and
 * the status it reports. Each interval tick runs cycle. pass requeues entries whose outcome could
 * not be recorded, takes a due batch and delivers each entry in turn: mark in_flight, send over
 * HTTP without the store lock, then mark synced or record the failure. after_pass writes the pass
 * into sync_state, purges old synced rows from time to time, and emits the status when it changed.
 * run first returns entries left in_flight by an earlier run to pending.
 */
#include "store/sync.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/build_settings.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "shell/shell.hpp"
#include "store/health.hpp"

namespace mirvak::store {

namespace asio = boost::asio;
namespace log = core::log;
using core::Error;
using core::sqlite::ResetOnExit;
using core::sqlite::Statement;

// Takes pending entries with no next attempt, or one at or before ?1, oldest created_at first, at
// most ?2 of them; the times are compared as stored text, so the order of to_stored_time's text
// must follow time order.
const char* const kDueBatchSql =
    "SELECT id, idempotency_key, method, path, body_json, headers_json, restaurant_id, "
    "created_at, attempts, last_attempt_at, next_attempt_at, status, last_error "
    "FROM outbox_entries "
    "WHERE status = 'pending' AND (next_attempt_at IS NULL OR next_attempt_at <= ?1) "
    "ORDER BY created_at LIMIT ?2";

namespace {

// Only the status changes; attempts and the attempt times wait until the outcome is recorded.
constexpr const char* kMarkInFlight = "UPDATE outbox_entries SET status = 'in_flight' WHERE id = ?1";
// last_error is cleared so a synced entry carries no earlier failure text.
constexpr const char* kMarkSynced =
    "UPDATE outbox_entries SET status = 'synced', synced_at = ?1, server_response = ?2, "
    "last_error = NULL WHERE id = ?3";
// No id condition: it catches every in_flight row, and run calls it once before the first tick,
// when no delivery of this run can be under way.
constexpr const char* kRequeueInFlight =
    "UPDATE outbox_entries SET status = 'pending', next_attempt_at = ?1 WHERE status = 'in_flight'";
// Strictly before the cutoff; a synced row with a NULL synced_at fails the comparison and is kept.
constexpr const char* kPurge = "DELETE FROM outbox_entries WHERE status = 'synced' AND synced_at < ?1";
constexpr const char* kPassSucceeded =
    "UPDATE sync_state SET online = 1, last_online_at = ?1, last_successful_sync_at = ?1, "
    "last_attempt_at = ?1, last_error = NULL WHERE id = 1";
// last_successful_sync_at is not touched, so the status keeps the last good sync through later
// failures.
constexpr const char* kPassFailed =
    "UPDATE sync_state SET online = 0, last_offline_at = ?1, last_attempt_at = ?1, last_error = ?2 "
    "WHERE id = 1";
constexpr const char* kReadState =
    "SELECT online, last_successful_sync_at, last_error FROM sync_state WHERE id = 1";
constexpr const char* kCountPending = "SELECT COUNT(*) FROM outbox_entries WHERE status = 'pending'";
constexpr const char* kCountFailed = "SELECT COUNT(*) FROM outbox_entries WHERE status = 'failed'";

// The status condition leaves alone an entry that has moved on since (synced, failed, or pending
// again after a retry).
constexpr const char* kRequeueUnrecorded =
    "UPDATE outbox_entries SET status = 'pending', next_attempt_at = ?1 "
    "WHERE id = ?2 AND status = 'in_flight'";

// A count of bytes, not characters, of the response body kept in a failure message.
constexpr std::size_t kShortBodyBytes = 500;
constexpr int kMaxRedirectHops = 5;

// The client's URL parser refuses a raw space; every other byte of the path goes as stored.
std::string spaces_encoded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

// Reads column 0 of the first row; ResetOnExit resets the cached statement on every exit,
// including the throw.
std::int64_t count(core::sqlite::Connection& conn, const char* sql) {
  Statement& st = conn.cached(sql);
  ResetOnExit reset(st);
  if (!st.step()) throw Error("count query answered no row");
  return st.row().int64(0);
}

// Callers rethrow only this code, so cancelling the daemon's task ends it instead of being
// recorded as a network failure.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

// ---------------------------------------------------------------- status

nlohmann::ordered_json to_json(const SyncStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["online"] = status.online;
  out["pending"] = status.pending;
  out["failed"] = status.failed;
  out["last_successful_sync_at"] = status.last_successful_sync_at
                                       ? nlohmann::ordered_json(core::to_reply_time(*status.last_successful_sync_at))
                                       : nlohmann::ordered_json(nullptr);
  out["last_error"] = status.last_error ? nlohmann::ordered_json(*status.last_error) : nlohmann::ordered_json(nullptr);
  return out;
}

// The state row and both counts are read under one lock, so the three come from the same moment; a
// missing row with id 1 throws.
SyncStatus read_sync_status(const DbHandle& db) {
  auto conn = db->lock();
  SyncStatus status;
  {
    Statement& st = conn->cached(kReadState);
    ResetOnExit reset(st);
    if (!st.step()) throw Error("no sync_state row");
    const auto row = st.row();
    status.online = row.int64(0) == 1;
    // A stored time that does not parse leaves last_successful_sync_at empty rather than failing
    // the read.
    if (auto text = row.optional_text(1)) status.last_successful_sync_at = core::parse_rfc3339(*text);
    status.last_error = row.optional_text(2);
  }
  status.pending = count(*conn, kCountPending);
  status.failed = count(*conn, kCountFailed);
  return status;
}

// ---------------------------------------------------------------- the push protocol

core::HttpClientOptions sync_client_options() {
  core::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  options.pool_idle_timeout = std::chrono::seconds(60);
  options.user_agent = fmt::format("Mirvak POS Desktop/{}", core::build::shell_version);
  return options;
}

// When env_utf8 answers a value for MIRVAK_CLOUD_URL it wins over the built-in URL; read anew on
// each call.
std::string cloud_base_url() {
  if (auto value = core::env_utf8("MIRVAK_CLOUD_URL")) return *value;
  return core::build::cloud_url;
}

// Trailing slashes of the base are dropped and the path appended unchanged: base "x/api//" with
// "/orders" gives "x/api/orders"; a path without a leading slash is joined without one.
std::string join_cloud_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

// Exact, case-sensitive comparison: a stored "post" is not a push method, and deliver records it
// as unsupported.
bool is_push_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A stored header with one of these names is dropped, whatever its ASCII case; Content-Type is
// already set by push_request.
bool is_excluded_header(std::string_view name) {
  static constexpr std::array<std::string_view, 9> excluded = {
      "te", "host", "upgrade", "connection", "keep-alive", "content-type", "content-length",
      "transfer-encoding", "proxy-authorization"};
  return std::any_of(excluded.begin(), excluded.end(),
                     [name](std::string_view e) { return core::ascii_iequal(name, e); });
}

// Example: a stored {"b":1,"a":2} is sent as {"a":2,"b":1}; stored text that is not JSON is sent
// as the four letters null.
std::string push_body(std::string_view body_json) {
  // nlohmann::json keeps object members in a sorted map: dump() writes them in byte order.
  const nlohmann::json value = nlohmann::json::parse(body_json, nullptr, false);
  if (value.is_discarded()) return "null";
  return value.dump();
}

core::HttpRequest push_request(const OutboxEntry& entry, std::string_view base_url) {
  core::HttpRequest request;
  request.method = entry.method;
  request.url = join_cloud_url(base_url, spaces_encoded(entry.path));
  request.same_origin_redirects = kMaxRedirectHops;
  // A 2xx is a delivery even when its body is cut short: the server has the write.
  request.keep_head_on_body_failure = true;
  request.headers = {
      {"X-Idempotency-Key", entry.idempotency_key},
      {"X-Mirvak-Source", "desktop-sync"},
      {"Content-Type", "application/json"},
  };
  // Only an object of text values counts; anything else gives no extra headers at all.
  const nlohmann::json extra = nlohmann::json::parse(entry.headers_json, nullptr, false);
  // The check covers every value before any header is added, so {"X-A":"1","X-B":2} adds neither
  // header.
  if (extra.is_object() &&
      std::all_of(extra.begin(), extra.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
    for (const auto& [name, value] : extra.items()) {
      if (!is_excluded_header(name)) request.headers.push_back({name, value.get<std::string>()});
    }
  }
  request.body = push_body(entry.body_json);
  return request;
}

std::string shorten_body(std::string_view body) {
  if (body.size() <= kShortBodyBytes) return std::string(body);
  std::size_t cut = kShortBodyBytes;
  // Back to the first byte of the character that byte 500 falls in.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  std::string out(body.substr(0, cut));
  out += "…";
  return out;
}

// A 4xx other than 408 and 429 gets its reason phrase, as in "404 <phrase> — <body>"; every other
// status, 5xx included, gives "503 <body>". The body is made valid UTF-8 and cut to 500 bytes
// first.
std::string http_failure_message(int status, std::string_view body) {
  const std::string text = shorten_body(core::lossy_utf8(body));
  if (status >= 400 && status <= 499 && status != 408 && status != 429)
    return fmt::format("{} {} — {}", status, core::http_reason_phrase(status), text);
  return fmt::format("{} {}", status, text);
}

// ---------------------------------------------------------------- store steps

std::vector<OutboxEntry> due_batch(const DbHandle& db, core::TimePoint now, std::size_t limit) {
  const std::string stamp = core::to_stored_time(now);
  // The limit is capped at the largest int64 so that a huge size_t still binds as a positive
  // count.
  const auto bound = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  std::vector<OutboxEntry> batch;
  auto conn = db->lock();
  Statement& st = conn->cached(kDueBatchSql);
  ResetOnExit reset(st);
  st.bind(1, stamp).bind(2, bound);
  while (st.step()) batch.push_back(outbox_entry_from_row(st.row(), now));
  return batch;
}

namespace {

// One cached statement whose single parameter is a stored time; answers the rows it changed.
std::int64_t run_with_time(const DbHandle& db, const char* sql, core::TimePoint t) {
  // changes() is read while the lock is still held, so it counts this statement's rows and no
  // other's.
  const std::string stamp = core::to_stored_time(t);
  auto conn = db->lock();
  Statement& st = conn->cached(sql);
  ResetOnExit reset(st);
  st.bind(1, stamp).run();
  return conn->changes();
}

}  // namespace

std::int64_t requeue_in_flight(const DbHandle& db, core::TimePoint now) {
  return run_with_time(db, kRequeueInFlight, now);
}

std::int64_t purge_synced(const DbHandle& db, core::TimePoint cutoff) {
  return run_with_time(db, kPurge, cutoff);
}

// ---------------------------------------------------------------- the daemon

SyncDaemon::SyncDaemon(std::shared_ptr<shell::AppHandle> app, DbHandle db, SyncOptions options)
    : app_(std::move(app)),
      db_(std::move(db)),
      options_(std::move(options)),
      client_(options_.client),
      last_purge_(options_.monotonic()) {}

// Each id is erased only after its update ran, so a throwing statement leaves that id and the rest
// in unrecorded_ for the next pass; ResetOnExit inside the loop resets the statement before each
// rebind.
void SyncDaemon::requeue_unrecorded(core::TimePoint now) {
  if (unrecorded_.empty()) return;
  const std::string stamp = core::to_stored_time(now);
  try {
    auto conn = db_->lock();
    Statement& st = conn->cached(kRequeueUnrecorded);
    while (!unrecorded_.empty()) {
      ResetOnExit reset(st);
      st.bind(1, stamp).bind(2, *unrecorded_.begin()).run();
      unrecorded_.erase(unrecorded_.begin());
    }
  } catch (const std::exception&) {
    // The rest are tried again at the next pass.
  }
}

// The requeue stamps next_attempt_at with this pass's now, and due_batch takes times at or before
// now, so a requeued entry can be delivered again in this same pass. Entries go one at a time, in
// batch order; the answer counts deliveries.
asio::awaitable<std::size_t> SyncDaemon::pass() {
  const core::TimePoint now = options_.clock();
  requeue_unrecorded(now);
  const std::vector<OutboxEntry> batch = due_batch(db_, now, options_.batch_size);
  if (batch.empty()) co_return 0;
  // Read once per batch, so a changed variable takes effect at the next pass.
  const std::string base = cloud_base_url();
  std::size_t delivered = 0;
  for (const OutboxEntry& entry : batch) {
    if (co_await deliver(entry, base)) ++delivered;
  }
  co_return delivered;
}

// Answers true for any 2xx, even when the synced mark could not be written; every other outcome
// goes through outbox_record_failure.
asio::awaitable<bool> SyncDaemon::deliver(const OutboxEntry& entry, const std::string& base_url) {
  try {
    auto conn = db_->lock();
    Statement& st = conn->cached(kMarkInFlight);
    ResetOnExit reset(st);
    st.bind(1, entry.id).run();
  } catch (const std::exception&) {
    // The delivery goes on; the outcome is recorded either way.
  }

  std::string failure;
  // A method outside the push set is never sent; it takes the failure path like an HTTP error.
  if (!is_push_method(entry.method)) {
    failure = fmt::format("unsupported method: {}", entry.method);
  } else {
    std::optional<core::HttpResponse> response;
    try {
      // The store lock is not held here: commands and LAN handlers go on meanwhile.
      response = co_await client_.async_send(push_request(entry, base_url));
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failure = fmt::format("network: {}", e.what());
    } catch (const std::exception& e) {
      failure = fmt::format("network: {}", core::error_text(e));
    }
    if (response) {
      if (response->is_success()) {
        try {
          const std::string stamp = core::to_stored_time(options_.clock());
          const std::string body = core::lossy_utf8(response->body);
          auto conn = db_->lock();
          Statement& st = conn->cached(kMarkSynced);
          ResetOnExit reset(st);
          st.bind(1, stamp).bind(2, body).bind(3, entry.id).run();
        } catch (const std::exception&) {
          // Counted as delivered all the same: the server has it. Left in_flight, it would
          // wait for a restart; sent again, the idempotency key lets the server drop it.
          unrecorded_.insert(entry.id);
        }
        co_return true;
      }
      // A non-2xx answer becomes the failure text; a network error already set failure and left
      // response empty.
      failure = http_failure_message(response->status, response->body);
    }
  }

  try {
    // Network errors, non-2xx answers and unsupported methods all reach this with their text;
    // attempts, backoff and the failed status come from outbox_record_failure.
    outbox_record_failure(db_, entry.id, failure, options_.clock());
  } catch (const std::exception&) {
    // The entry keeps the status it had, in_flight as a rule, until the next pass.
    unrecorded_.insert(entry.id);
  }
  co_return false;
}

// Cancellation passes through; any other error from pass, such as the due batch's store error,
// leaves delivered empty and becomes the failure after_pass records.
asio::awaitable<void> SyncDaemon::cycle() {
  std::optional<std::size_t> delivered;
  std::optional<Error> failure;
  try {
    delivered = co_await pass();
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = Error(e.what());
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  after_pass(delivered, failure);
}

void SyncDaemon::after_pass(const std::optional<std::size_t>& delivered, const std::optional<Error>& failure) {
  const core::TimePoint now = options_.clock();
  const std::string stamp = core::to_stored_time(now);

  if (failure) {
    log::warn(log::targets::sync, "sync tick failed: {}", failure->chain_text());
    try {
      auto conn = db_->lock();
      Statement& st = conn->cached(kPassFailed);
      ResetOnExit reset(st);
      st.bind(1, stamp).bind(2, failure->chain_text()).run();
    } catch (const std::exception&) {
    }
  } else {
    if (delivered && *delivered > 0) log::info(log::targets::sync, "sync tick drained {} entries", *delivered);
    // An empty batch counts as a success too: online is set without any request reaching the
    // cloud.
    try {
      auto conn = db_->lock();
      Statement& st = conn->cached(kPassSucceeded);
      ResetOnExit reset(st);
      st.bind(1, stamp).run();
    } catch (const std::exception&) {
    }
  }

  const auto mono = options_.monotonic();
  // The period is measured on the monotonic clock, while the cutoff uses the wall clock.
  // last_purge_ starts at construction, so the first purge waits one full period. It advances even
  // when the purge throws.
  if (mono - last_purge_ > options_.purge_every) {
    try {
      const std::int64_t removed = purge_synced(db_, now - options_.purge_age);
      if (removed > 0)
        log::info(log::targets::sync, "vacuumed {} synced outbox rows older than 7 days", removed);
    } catch (const std::exception&) {
    }
    last_purge_ = mono;
  }

  SyncStatus status;
  try {
    // When the status cannot be read, nothing is emitted and last_emitted_ stays the last status
    // actually compared.
    status = read_sync_status(db_);
  } catch (const std::exception&) {
    return;
  }
  // The last sync time alone is not a change worth telling.
  if (last_emitted_ && last_emitted_->online == status.online && last_emitted_->pending == status.pending &&
      last_emitted_->failed == status.failed && last_emitted_->last_error == status.last_error)
    return;

  // Without an app nothing is emitted or written to health, yet last_emitted_ still advances.
  if (app_) {
    try {
      app_->emit_ordered(kSyncStatusEvent, to_json(status));
    } catch (const std::exception&) {
    }
    refresh_health(status);
  }
  last_emitted_ = status;
}

void SyncDaemon::refresh_health(const SyncStatus& status) {
  // No health state registered for the app: nothing to update.
  auto health = app_->state<HealthHandle>();
  if (!health) return;
  // Clamped into the uint32 range: a negative count gives 0, and one above 4294967295 gives
  // 4294967295.
  const auto pending = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(status.pending, 0, std::numeric_limits<std::uint32_t>::max()));
  std::optional<std::string> last_sync;
  if (status.last_successful_sync_at) last_sync = core::to_stored_time(*status.last_successful_sync_at);
  write_health(*app_, *health, [&](HealthSnapshot& s) {
    s.outbox_pending = pending;
    // last_sync_at is only written when known; an unknown time keeps the value the snapshot
    // already had.
    if (last_sync) s.last_sync_at = *last_sync;
  });
}

asio::awaitable<void> SyncDaemon::run() {
  try {
    // A failure is only logged and the ticks start anyway; those entries then stay in_flight,
    // since no pass takes them.
    const std::int64_t requeued = requeue_in_flight(db_, options_.clock());
    if (requeued > 0)
      log::info(log::targets::sync, "returned {} interrupted in-flight outbox entries to pending", requeued);
  } catch (const std::exception& e) {
    log::warn(log::targets::sync, "could not return in-flight outbox entries to pending: {}",
              core::error_text(e));
  }
  core::Interval interval(options_.interval);
  while (co_await interval.tick()) co_await cycle();
}

// A constructor failure is logged and ends the task quietly; errors out of run, cancellation
// included, are not caught here.
asio::awaitable<void> sync_daemon(std::shared_ptr<shell::AppHandle> app, DbHandle db, SyncOptions options) {
  std::unique_ptr<SyncDaemon> daemon;
  try {
    daemon = std::make_unique<SyncDaemon>(std::move(app), std::move(db), std::move(options));
  } catch (const std::exception& e) {
    log::error(log::targets::sync, "sync daemon exited unexpectedly: {}", core::error_text(e));
    co_return;
  }
  co_await daemon->run();
}

void start_sync_daemon(std::shared_ptr<shell::AppHandle> app, DbHandle db, core::Runtime& runtime,
                       SyncOptions options) {
  runtime.spawn("sync daemon", sync_daemon(std::move(app), std::move(db), std::move(options)));
}

}  // namespace mirvak::store
