/*
 * Runs the outbox delivery loop: each interval tick runs cycle, which runs pass and then
 * after_pass. pass first returns to pending the entries whose outcome could not be recorded, then
 * reads the due batch and hands each entry to deliver. deliver marks the entry in flight, sends
 * the request built by push_request, and records synced or failed using push_outcome's text.
 * after_pass records the pass in the sync_state row and purges old synced entries on a monotonic
 * schedule; only when the read status differs from the last one sent does it emit the status event
 * and refresh the shared health snapshot. unrecorded_, last_emitted_ and last_purge_ carry state
 * between cycles on the daemon's single task.
 */
#include "sync/sync.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "sync/health.hpp"

namespace mirvak::sync {

namespace asio = boost::asio;
namespace log = core::log;
using core::Error;

namespace {

// operation_aborted marks a cancelled wait; every catch of system errors here rethrows it, so the
// task ends instead of recording a failure.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

SyncDaemon::SyncDaemon(std::shared_ptr<core::EventSink> sink, std::shared_ptr<HealthHandle> health, store::DbHandle db,
                       SyncOptions options)
    : sink_(std::move(sink)),
      health_(std::move(health)),
      db_(std::move(db)),
      options_(std::move(options)),
      client_(options_.client),
      last_purge_(options_.monotonic()) {}

void SyncDaemon::requeue_unrecorded(core::TimePoint now) {
  // Ids go in set order and are erased only after their requeue succeeds; the first failure stops
  // the loop and keeps that id and the rest for the next pass.
  while (!unrecorded_.empty()) {
    try {
      store::outbox_requeue_entry(db_, *unrecorded_.begin(), now);
    } catch (const std::exception& e) {
      // The rest are tried again at the next pass.
      log::ignored(log::targets::sync_ignored, "return an unrecorded entry to pending", e);
      return;
    }
    unrecorded_.erase(unrecorded_.begin());
  }
}

asio::awaitable<std::size_t> SyncDaemon::pass() {
  const core::TimePoint now = options_.clock();
  // Runs before the batch query, so requeued entries, now due at `now`, can appear in this same
  // batch.
  requeue_unrecorded(now);
  const std::vector<store::OutboxEntry> batch = store::outbox_due_batch(db_, now, options_.batch_size);
  if (batch.empty()) co_return 0;
  // Read once per batch, so a changed variable takes effect at the next pass.
  const std::string base = cloud_base_url();
  std::size_t delivered = 0;
  for (const store::OutboxEntry& entry : batch) {
    // Deliveries run one after another, each request awaited before the next starts; only a
    // cancellation escapes deliver, and it abandons the rest of the batch.
    if (co_await deliver(entry, base)) ++delivered;
  }
  co_return delivered;
}

asio::awaitable<bool> SyncDaemon::deliver(const store::OutboxEntry& entry, const std::string& base_url) {
  try {
    store::outbox_mark_in_flight(db_, entry.id);
  } catch (const std::exception& e) {
    // The delivery goes on; the outcome is recorded either way.
    log::ignored(log::targets::sync_ignored, "mark an entry in flight", e);
  }

  std::string failure;
  // Such an entry is recorded as failed without any request; "GET" gives "unsupported method:
  // GET".
  if (!is_push_method(entry.method)) {
    failure = unsupported_method_failure(entry.method);
  } else {
    std::optional<core::HttpResponse> response;
    try {
      // The store lock is not held here: commands and LAN handlers go on meanwhile.
      response = co_await client_.async_send(push_request(entry, base_url));
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failure = network_failure(e.what());
    } catch (const std::exception& e) {
      failure = network_failure(core::error_text(e));
    }
    // Without a response, failure already holds the network text set by one of the catch blocks.
    if (response) {
      PushOutcome outcome = push_outcome(*response);
      if (outcome.result == PushResult::Delivered) {
        try {
          store::outbox_mark_synced(db_, entry.id, options_.clock(), outcome.text);
        } catch (const std::exception& e) {
          // Counted as delivered all the same: the server has it. Left in_flight, it would
          // wait for a restart; sent again, the idempotency key lets the server drop it.
          log::ignored(log::targets::sync_ignored, "mark an entry synced", e);
          unrecorded_.insert(entry.id);
        }
        // A delivered entry skips the failure recording below.
        co_return true;
      }
      failure = std::move(outcome.text);
    }
  }

  try {
    // The failure time is read after the request, not taken from the pass's `now`.
    store::outbox_record_failure(db_, entry.id, failure, options_.clock());
  } catch (const std::exception& e) {
    // The entry keeps the status it had, in_flight as a rule, until the next pass.
    log::ignored(log::targets::sync_ignored, "record a failed delivery", e);
    // Kept in unrecorded_ so the next pass returns it to pending before reading its batch.
    unrecorded_.insert(entry.id);
  }
  co_return false;
}

asio::awaitable<void> SyncDaemon::cycle() {
  std::optional<std::size_t> delivered;
  std::optional<Error> failure;
  try {
    delivered = co_await pass();
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    // Every exception except cancellation becomes an Error, so after_pass runs for every outcome
    // but cancellation.
    failure = Error(e.what());
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  // Runs whether or not the pass failed, so the row, the purge and the status updates go on even
  // when the batch cannot be read.
  after_pass(delivered, failure);
}

void SyncDaemon::after_pass(const std::optional<std::size_t>& delivered, const std::optional<Error>& failure) {
  const core::TimePoint now = options_.clock();

  // A failed pass writes its error chain to sync_state; a successful pass is recorded even when it
  // delivered nothing.
  if (failure) {
    log::warn(log::targets::sync, "sync tick failed: {}", failure->chain_text());
    try {
      record_pass_failed(db_, now, failure->chain_text());
    } catch (const std::exception& e) {
      log::ignored(log::targets::sync_ignored, "record the failed pass", e);
    }
  } else {
    if (delivered && *delivered > 0) log::info(log::targets::sync, "sync tick drained {} entries", *delivered);
    try {
      record_pass_succeeded(db_, now);
    } catch (const std::exception& e) {
      log::ignored(log::targets::sync_ignored, "record the pass", e);
    }
  }

  const auto mono = options_.monotonic();
  // Strictly later than purge_every: with the default hour, the purge runs at the first cycle
  // after 3600 s have passed since the last one.
  if (mono - last_purge_ > options_.purge_every) {
    try {
      // The cutoff is store time minus purge_age; with the default 604800 s, entries synced more
      // than seven days ago are deleted.
      const std::int64_t removed = store::outbox_purge_synced(db_, now - options_.purge_age);
      if (removed > 0)
        log::info(log::targets::sync, "vacuumed {} synced outbox rows older than 7 days", removed);
    } catch (const std::exception& e) {
      log::ignored(log::targets::sync_ignored, "purge synced entries", e);
    }
    // Set even when the purge threw, so a failing purge is tried again only after another full
    // purge_every.
    last_purge_ = mono;
  }

  SyncStatus status;
  try {
    status = read_sync_status(db_);
  } catch (const std::exception& e) {
    log::ignored(log::targets::sync_ignored, "read the sync status", e);
    // Without a status nothing is sent and last_emitted_ keeps its old value, so the next readable
    // status is compared against it.
    return;
  }
  // Compared with the last status sent, so unchanged counts and times cause neither an event nor a
  // health write.
  if (!sync_status_changed(last_emitted_, status)) return;

  // With no sink, neither the event nor the health refresh happens, yet last_emitted_ is still
  // updated.
  if (sink_) {
    if (auto failure = sink_->emit_ordered(kSyncStatusEvent, to_json(status)))
      log::ignored(log::targets::sync_ignored, "send sync:status-changed", *failure);
    refresh_health(status);
  }
  // Updated even when the send failed, so a failed event is not repeated until the status changes
  // again.
  last_emitted_ = status;
}

void SyncDaemon::refresh_health(const SyncStatus& status) {
  if (!health_) return;
  // Clamped into the snapshot's unsigned 32-bit range: a negative count becomes 0, and anything
  // above 4294967295 becomes that maximum.
  const auto pending = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(status.pending, 0, std::numeric_limits<std::uint32_t>::max()));
  std::optional<std::string> last_sync;
  if (status.last_successful_sync_at) last_sync = core::to_stored_time(*status.last_successful_sync_at);
  write_health(*sink_, *health_, [&](HealthSnapshot& s) {
    s.outbox_pending = pending;
    // Written only when a sync time exists, so without one the snapshot keeps its earlier value.
    if (last_sync) s.last_sync_at = *last_sync;
  });
}

asio::awaitable<void> SyncDaemon::run() {
  try {
    // Done once before the first tick, so entries left in_flight by an earlier run are due again
    // at once; a failure is only logged and the loop starts anyway.
    const std::int64_t requeued = store::outbox_requeue_in_flight(db_, options_.clock());
    if (requeued > 0)
      log::info(log::targets::sync, "returned {} interrupted in-flight outbox entries to pending", requeued);
  } catch (const std::exception& e) {
    log::warn(log::targets::sync, "could not return in-flight outbox entries to pending: {}",
              core::error_text(e));
  }
  // Each cycle is awaited inside the loop, so cycles never overlap however long one takes.
  core::Interval interval(options_.interval);
  while (co_await interval.tick()) co_await cycle();
}

asio::awaitable<void> sync_daemon(std::shared_ptr<core::EventSink> sink, std::shared_ptr<HealthHandle> health,
                                  store::DbHandle db, SyncOptions options) {
  std::unique_ptr<SyncDaemon> daemon;
  try {
    daemon = std::make_unique<SyncDaemon>(std::move(sink), std::move(health), std::move(db), std::move(options));
  } catch (const std::exception& e) {
    // A failure to build the daemon, such as a client that cannot be built, is logged and ends the
    // task before any cycle runs.
    log::error(log::targets::sync, "sync daemon exited unexpectedly: {}", core::error_text(e));
    co_return;
  }
  co_await daemon->run();
}

void start_sync_daemon(std::shared_ptr<core::EventSink> sink, std::shared_ptr<HealthHandle> health, store::DbHandle db,
                       core::Runtime& runtime, SyncOptions options) {
  runtime.spawn("sync daemon",
                sync_daemon(std::move(sink), std::move(health), std::move(db), std::move(options)));
}

}  // namespace mirvak::sync
