#pragma once

// The sync daemon: delivers the outbox to the cloud API in the background, records each
// outcome on its entry, keeps the sync_state row, tells the pages when the sync status
// changed, refreshes the health snapshot and purges old delivered entries.

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/outbox.hpp"

namespace mirvak::core {
class Runtime;
}
namespace mirvak::shell {
class AppHandle;
}

namespace mirvak::store {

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
SyncStatus read_sync_status(const DbHandle& db);

// ---------------------------------------------------------------- the push protocol

// 30 s for the whole request, 10 s to connect, idle connections closed after 60 s, user agent
// "Mirvak POS Desktop/0.1.0".
core::HttpClientOptions sync_client_options();

// $MIRVAK_CLOUD_URL as it stands when set and valid UTF-8, else the built-in cloud address.
std::string cloud_base_url();

// The base with every trailing "/" removed, followed directly by the path.
std::string join_cloud_url(std::string_view base, std::string_view path);

// POST, PUT, PATCH, DELETE, compared exactly.
bool is_push_method(std::string_view method);

// Extra headers that are never passed on (ASCII case ignored): te, host, upgrade, connection,
// keep-alive, content-type, content-length, transfer-encoding, proxy-authorization.
bool is_excluded_header(std::string_view name);

// The stored body re-serialized compactly with object members in ascending order of their
// names; "null" when it does not parse.
std::string push_body(std::string_view body_json);

// The request for one entry: X-Idempotency-Key, X-Mirvak-Source "desktop-sync", Content-Type
// application/json, then the stored extra headers (added, never replacing) minus the excluded
// ones. The restaurant id is not sent. The method is taken as stored; spaces of the path go as
// %20. Up to 5 same-origin 307/308 hops are followed; a body that cannot be read is empty.
core::HttpRequest push_request(const OutboxEntry& entry, std::string_view base_url);

// The body itself when at most 500 bytes long; otherwise its longest beginning of at most 500
// bytes that ends on a character boundary, followed by "…".
std::string shorten_body(std::string_view body);

// The failure message of a non-2xx answer: "{code} {reason} — {body}" for 4xx other than 408
// and 429, "{code} {body}" for every other status; the body shortened.
std::string http_failure_message(int status, std::string_view body);

// ---------------------------------------------------------------- store steps

// The due-batch query: pending entries whose next attempt time is NULL or not later than ?1,
// oldest first, LIMIT ?2.
extern const char* const kDueBatchSql;

std::vector<OutboxEntry> due_batch(const DbHandle& db, core::TimePoint now, std::size_t limit);

// Entries left in_flight by a run that ended during a delivery go back to pending, due at
// `now`; answers how many.
std::int64_t requeue_in_flight(const DbHandle& db, core::TimePoint now);

// Deletes synced entries whose synced_at is before `cutoff`; answers how many.
std::int64_t purge_synced(const DbHandle& db, core::TimePoint cutoff);

// ---------------------------------------------------------------- the daemon

struct SyncOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  std::size_t batch_size = 10;
  std::chrono::steady_clock::duration purge_every = std::chrono::seconds(3600);
  std::chrono::seconds purge_age{604800};
  core::HttpClientOptions client = sync_client_options();
  // The time written to the store and compared with it.
  core::ClockFn clock = [] { return core::now(); };
  // The time the purge schedule is kept by.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

// The daemon's state between passes. Runs on one task: pass() and cycle() never overlap.
class SyncDaemon {
 public:
  // Builds the HTTP client; throws core::Error when it cannot be built. A null `app` sends
  // no events (for measurements of the passes alone).
  SyncDaemon(std::shared_ptr<shell::AppHandle> app, DbHandle db, SyncOptions options = {});

  // One pass over the due batch: answers the number of deliveries. Entries whose outcome the
  // previous passes could not record are pending and due again first. Throws the store's error
  // when the batch cannot be read; single deliveries never throw.
  boost::asio::awaitable<std::size_t> pass();

  // A pass and everything after it: the sync_state row, the purge, "sync:status-changed" and
  // the health refresh.
  boost::asio::awaitable<void> cycle();

  // Returns in-flight entries to pending, then runs a cycle at every tick of the interval
  // (the first at once, never a burst of late ones) until the runtime stops.
  boost::asio::awaitable<void> run();

  const std::optional<SyncStatus>& last_emitted() const { return last_emitted_; }

 private:
  boost::asio::awaitable<bool> deliver(const OutboxEntry& entry, const std::string& base_url);
  void after_pass(const std::optional<std::size_t>& delivered, const std::optional<core::Error>& failure);
  void refresh_health(const SyncStatus& status);
  // Entries whose outcome could not be recorded go back to pending, due at `now`.
  void requeue_unrecorded(core::TimePoint now);

  std::shared_ptr<shell::AppHandle> app_;
  DbHandle db_;
  SyncOptions options_;
  core::HttpClient client_;
  std::optional<SyncStatus> last_emitted_;
  std::chrono::steady_clock::time_point last_purge_;
  std::set<std::string> unrecorded_;  // entry ids
};

// The daemon task: builds the daemon (an unusable client is logged and ends the task) and
// runs it until the runtime stops.
boost::asio::awaitable<void> sync_daemon(std::shared_ptr<shell::AppHandle> app, DbHandle db,
                                         SyncOptions options = {});

// Spawns sync_daemon on the runtime.
void start_sync_daemon(std::shared_ptr<shell::AppHandle> app, DbHandle db, core::Runtime& runtime,
                       SyncOptions options = {});

}  // namespace mirvak::store
