/*
 * Sends a crash entry as a JSON POST to a Sentry store endpoint or to the crash-ingest endpoint,
 * and tracks the detached threads that do so. The send helpers build the body, make a client
 * bounded by kForwardTimeout and throw core::Error on any failure; the forward_crash entry points
 * catch it and log it at debug level. CrashForwards counts running forwarders in a State it shares
 * with each thread, so wait_for can block until that count reaches zero.
 */
#include "crash/crash_forward.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/json_reply.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace mirvak::crash {

using core::Error;

namespace {

// A failure to build the client is thrown again under `failure`, with the original error as its
// cause.
core::HttpClient build_client(const char* failure) {
  core::HttpClientOptions options;
  options.timeout = kForwardTimeout;
  try {
    return core::HttpClient(options);
  } catch (const Error& e) {
    throw Error(failure, e);
  }
}

std::string status_text(int status) {
  return fmt::format("{} {}", status, core::http_reason_phrase(status));
}

void send_sentry(const std::string& dsn, const CrashEntry& entry) {
  const SentryTarget target = sentry_target(dsn);
  const std::string body = sentry_event(entry).dump();
  const auto client = build_client("sentry http client");
  const core::HttpRequest request(
      "POST", target.store_url,
      {{"Content-Type", "application/json"},
       {"X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=mirvak-pos/1.0",
                                     target.public_key)}},
      body);
  const auto response = client.send(request);
  if (!response.is_success()) throw Error(fmt::format("sentry status {}", status_text(response.status)));
}

void send_ingest(const std::string& url, const CrashEntry& entry) {
  const auto token = core::env_utf8(kCrashTokenVariable);
  // Both checks come before any request, so a missing token or device id ends the forward without
  // network traffic and is only logged by forward_crash_ingest.
  if (!token || token->empty()) throw Error(fmt::format("{} not set — skip crash forward", kCrashTokenVariable));
  if (!entry.device_id || entry.device_id->empty())
    throw Error("crash entry missing device_id — skip crash forward");
  const std::string body = ingest_body(entry, *token).dump();
  const auto client = build_client("crash ingest http client build failed");
  core::HttpResponse response;
  try {
    response = client.send(core::HttpRequest("POST", url, {{"Content-Type", "application/json"}}, body));
  } catch (const Error& e) {
    throw Error("crash ingest request failed", e);
  }
  if (!response.is_success()) throw Error(fmt::format("crash ingest returned HTTP {}", status_text(response.status)));
}

}  // namespace

SentryTarget sentry_target(std::string_view dsn) {
  const auto parsed = boost::urls::parse_absolute_uri(dsn);
  if (!parsed) throw Error::with_cause("bad DSN", parsed.error().message());
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) throw Error("DSN missing host");
  std::string key = url.user();
  std::string project = url.path();
  project.erase(0, project.find_first_not_of('/') == std::string::npos ? project.size()
                                                                         : project.find_first_not_of('/'));
  if (key.empty() || project.empty()) throw Error("DSN missing key or project");
  return SentryTarget{fmt::format("{}://{}/api/{}/store/", std::string(url.scheme()), std::string(url.encoded_host_and_port()), project),
                      std::move(key)};
}

nlohmann::json sentry_event(const CrashEntry& e) {
  std::string event_id = core::uuid_v4();
  // The event id is a UUID's 32 hex digits without its hyphens.
  std::erase(event_id, '-');
  nlohmann::json exception_value = {{"type", e.kind},
                                    {"value", e.message},
                                    {"stacktrace", {{"frames", nlohmann::json::array()}}}};
  // Absent optional fields become JSON null through or_null; the timestamp is whole seconds since
  // the epoch, dropping any fraction.
  return nlohmann::json{
      {"event_id", event_id},
      {"exception", {{"values", nlohmann::json::array({exception_value})}}},
      {"extra",
       {{"device_id", core::or_null<nlohmann::json>(e.device_id)},
        {"source", core::or_null<nlohmann::json>(e.source)},
        {"stack", core::or_null<nlohmann::json>(e.stack)},
        {"repeated", e.repeated}}},
      {"level", "error"},
      {"logger", "mirvak-pos-desktop"},
      {"message", e.message},
      {"platform", "other"},
      {"release", core::or_null<nlohmann::json>(e.app_version)},
      {"tags",
       {{"platform", core::or_null<nlohmann::json>(e.platform)}, {"arch", core::or_null<nlohmann::json>(e.arch)}}},
      {"timestamp",
       std::chrono::duration_cast<std::chrono::seconds>(e.occurred_at.time_since_epoch()).count()},
  };
}

nlohmann::json ingest_body(const CrashEntry& e, const std::string& device_token) {
  // The signature is crash_fingerprint's kind|source|first-line text, and occurred_at takes the
  // stored +00:00 form.
  return nlohmann::json{
      {"app_version", core::or_null<nlohmann::json>(e.app_version)},
      {"arch", core::or_null<nlohmann::json>(e.arch)},
      {"device_id", core::or_null<nlohmann::json>(e.device_id)},
      {"device_token", device_token},
      {"kind", e.kind},
      {"message", e.message},
      {"occurred_at", core::to_stored_time(e.occurred_at)},
      {"platform", core::or_null<nlohmann::json>(e.platform)},
      {"repeated", e.repeated},
      {"signature", crash_fingerprint(e)},
      {"source", core::or_null<nlohmann::json>(e.source)},
      {"stack", core::or_null<nlohmann::json>(e.stack)},
  };
}

void forward_crash_sentry(const std::string& dsn, const CrashEntry& entry) {
  try {
    send_sentry(dsn, entry);
  } catch (const Error& e) {
    core::log::debug(core::log::targets::crashlog, "sentry forward failed: {}", e.chain_text());
  }
}

void forward_crash_ingest(const std::string& url, const CrashEntry& entry) {
  try {
    send_ingest(url, entry);
  } catch (const Error& e) {
    core::log::debug(core::log::targets::crashlog, "crash ingest forward failed: {}", e.chain_text());
  }
}

void CrashForwards::start(std::function<void()> forward) {
  {
    std::lock_guard lock(state_->mutex);
    // The count rises before the thread exists, so a wait_for called right after start cannot see
    // zero while this forwarder is pending.
    ++state_->running;
  }
  try {
    // The thread holds its own reference to the shared State, which keeps it alive after this
    // CrashForwards object is gone.
    std::thread([state = state_, forward = std::move(forward)] {
      forward();
      std::lock_guard lock(state->mutex);
      --state->running;
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // When no thread could be created, the count is taken back before rethrowing, so wait_for does
    // not wait for a forwarder that never ran.
    std::lock_guard lock(state_->mutex);
    --state_->running;
    throw;
  }
}

bool CrashForwards::wait_for(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is rechecked on each wake-up; false means the limit passed with forwarders still
  // running.
  return state_->ended.wait_for(lock, limit, [this] { return state_->running == 0; });
}

}  // namespace mirvak::crash
