#pragma once

// The sync daemon: the background task that delivers the outbox to the cloud. It only
// sequences a pass: the due batch and the marks are the outbox's (store/outbox.hpp), the
// request and the meaning of its answer the push protocol's (sync/cloud_push.hpp), the
// sync_state row and the status the sync status's (sync/sync_status.hpp). After each pass it
// tells the pages when the status changed, refreshes the health snapshot and, hourly, purges
// old delivered entries. Started by the app's setup hook; measured by bench/sync_bench.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/outbox.hpp"
#include "sync/cloud_push.hpp"
#include "sync/sync_status.hpp"

namespace mirvak::core {
class Runtime;
class EventSink;
}

namespace mirvak::sync {

class HealthHandle;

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
  // Builds the HTTP client; throws core::Error when it cannot be built. Events go to `sink`;
  // a null sink sends nothing and refreshes no health (for measurements of the passes alone).
  // A null `health` leaves the health alone.
  SyncDaemon(std::shared_ptr<core::EventSink> sink, std::shared_ptr<HealthHandle> health, store::DbHandle db,
             SyncOptions options = {});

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

 private:
  boost::asio::awaitable<bool> deliver(const store::OutboxEntry& entry, const std::string& base_url);
  void after_pass(const std::optional<std::size_t>& delivered, const std::optional<core::Error>& failure);
  void refresh_health(const SyncStatus& status);
  // Entries whose outcome could not be recorded go back to pending, due at `now`.
  void requeue_unrecorded(core::TimePoint now);

  std::shared_ptr<core::EventSink> sink_;
  std::shared_ptr<HealthHandle> health_;
  store::DbHandle db_;
  SyncOptions options_;
  core::HttpClient client_;
  std::optional<SyncStatus> last_emitted_;
  std::chrono::steady_clock::time_point last_purge_;
  std::set<std::string> unrecorded_;  // entry ids
};

// The daemon task: builds the daemon (an unusable client is logged and ends the task) and
// runs it until the runtime stops.
boost::asio::awaitable<void> sync_daemon(std::shared_ptr<core::EventSink> sink,
                                         std::shared_ptr<HealthHandle> health, store::DbHandle db,
                                         SyncOptions options = {});

// Spawns sync_daemon on the runtime.
void start_sync_daemon(std::shared_ptr<core::EventSink> sink, std::shared_ptr<HealthHandle> health, store::DbHandle db,
                       core::Runtime& runtime, SyncOptions options = {});

}  // namespace mirvak::sync
