/*
 * Probes the POS web application's health address at a fixed period and writes the result into the
 * shared health snapshot's WAN flag. connectivity_probe builds one client, probes at once, and
 * writes that first result unconditionally. It then sleeps and probes again, logging and writing
 * only when the result flips; write_health then decides whether anything is published. probe_once
 * reduces each request to online or offline and lets only cancellation escape.
 */
#include "sync/connectivity.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace mirvak::sync {

namespace asio = boost::asio;
namespace log = core::log;

core::HttpClientOptions probe_client_options() {
  core::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  options.user_agent = "mirvak-pos-desktop/connectivity-probe";
  return options;
}

std::string probe_address(std::string_view pos_url) {
  while (!pos_url.empty() && pos_url.back() == '/') pos_url.remove_suffix(1);
  return std::string(pos_url) + "/api/health";
}

asio::awaitable<bool> probe_once(const core::HttpClient& client, const std::string& url) {
  core::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // Only the status is used, so the body is never read.
  request.read_body = false;
  int status = 0;
  try {
    const core::HttpResponse response = co_await client.async_send(std::move(request));
    status = response.status;
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so the task ends when it is cancelled instead of reporting offline.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return false;
  } catch (const std::exception&) {
    // No connection, time-out, TLS failure, an address that does not parse: offline.
    co_return false;
  }
  // A 4xx still shows that the server answered, so 404 counts as online; 5xx and any code outside
  // 200–499 count as offline.
  co_return status >= 200 && status <= 499;
}

namespace {

void write_wan(core::EventSink& sink, HealthHandle& health, bool online) {
  write_health(sink, health, [online](HealthSnapshot& s) { s.wan_online = online; });
}

}  // namespace

asio::awaitable<void> connectivity_probe(std::shared_ptr<core::EventSink> sink, std::string url,
                                         std::shared_ptr<HealthHandle> health, ProbeOptions options) {
  std::optional<core::HttpClient> client;
  try {
    client.emplace(options.client);
  } catch (const std::exception& e) {
    log::error(log::targets::connectivity, "connectivity: couldn't build probe client: {}",
               core::error_text(e));
    co_return;
  }

  bool last = co_await probe_once(*client, url);
  // Written even when it matches the snapshot's initial online state; write_health publishes only
  // if something actually changed.
  write_wan(*sink, *health, last);

  // The loop ends once sleep_for answers false, which is how the task returns when the runtime
  // stops.
  while (co_await core::sleep_for(options.period)) {
    const bool online = co_await probe_once(*client, url);
    // last holds only what was written, so repeated equal results neither log nor write.
    if (online == last) continue;
    log::info(log::targets::connectivity, "connectivity: WAN {} ({})", online ? "online" : "offline", url);
    write_wan(*sink, *health, online);
    last = online;
  }
}

void start_connectivity_probe(std::shared_ptr<core::EventSink> sink, std::string url,
                              std::shared_ptr<HealthHandle> health, core::Runtime& runtime,
                              ProbeOptions options) {
  runtime.spawn("connectivity probe",
                connectivity_probe(std::move(sink), std::move(url), std::move(health), std::move(options)));
}

}  // namespace mirvak::sync
