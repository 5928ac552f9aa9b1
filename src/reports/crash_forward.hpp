#pragma once

// Reporting a written crash entry to the vendor's crash-ingest endpoint and to Sentry: one
// blocking request on the caller's thread (append_crash gives each its own), failures logged
// at debug level and otherwise dropped.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "reports/crash_log.hpp"

namespace mirvak::reports {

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

void forward_crash_sentry(const std::string& dsn, const CrashEntry& entry);
void forward_crash_ingest(const std::string& url, const CrashEntry& entry);

}  // namespace mirvak::reports
