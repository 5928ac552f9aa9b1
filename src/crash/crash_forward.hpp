#pragma once

// Reporting a written crash entry to the vendor's crash-ingest endpoint and to Sentry: one
// blocking request on the caller's thread (append_crash gives each its own), failures logged
// at debug level and otherwise dropped.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crash/crash_log.hpp"

namespace mirvak::crash {

// Where a DSN's events go; throws "bad DSN", "DSN missing host" or "DSN missing key or project".
struct SentryTarget {
  std::string store_url;
  std::string public_key;
};
SentryTarget sentry_target(std::string_view dsn);

// The two request bodies; nlohmann::json writes their members in ascending order.
nlohmann::json sentry_event(const CrashEntry& entry);
nlohmann::json ingest_body(const CrashEntry& entry, const std::string& device_token);

// The environment variable holding the register's credential for the crash-ingest endpoint.
inline constexpr const char* kCrashTokenVariable = "MIRVAK_CRASH_TOKEN";

// A forwarder's total request time-out, which bounds its whole life.
inline constexpr std::chrono::seconds kForwardTimeout{5};

void forward_crash_sentry(const std::string& dsn, const CrashEntry& entry);
void forward_crash_ingest(const std::string& url, const CrashEntry& entry);

// The forwarder threads of one written entry. They are never joined; a caller that is about to
// end the process waits for them here, since the process's end loses a report in flight.
class CrashForwards {
 public:
  // Runs `forward` on a thread of its own.
  void start(std::function<void()> forward);
  // Until every started forwarder has ended, at most `limit`; true when they all have.
  bool wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mirvak::crash
