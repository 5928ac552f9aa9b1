#pragma once

// The connectivity probe: asks the POS web application's health address whether the WAN is
// reachable and keeps the health snapshot's WAN state up to date.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "sync/health.hpp"

namespace mirvak::core {
class Runtime;
class EventSink;
}

namespace mirvak::sync {

// The whole request within 5 s; user agent "mirvak-pos-desktop/connectivity-probe".
core::HttpClientOptions probe_client_options();

struct ProbeOptions {
  // Sleep after each probe.
  std::chrono::steady_clock::duration period = std::chrono::seconds(15);
  core::HttpClientOptions client = probe_client_options();
};

// The POS URL with every trailing "/" removed, followed by "/api/health".
std::string probe_address(std::string_view pos_url);

// One probe: a GET whose response head is awaited, the body not read. Online for a status
// from 200 to 499; offline for any other status and for every transport error. A
// cancellation of the task is not a result: it propagates.
boost::asio::awaitable<bool> probe_once(const core::HttpClient& client, const std::string& url);

// The probe task: probes at once, then after each period; logs only a change of the result.
// Each change goes out through `sink`. Returns when its client cannot be built or the runtime
// stops.
boost::asio::awaitable<void> connectivity_probe(std::shared_ptr<core::EventSink> sink, std::string url,
                                                std::shared_ptr<HealthHandle> health,
                                                ProbeOptions options = {});

// Spawns connectivity_probe on the runtime.
void start_connectivity_probe(std::shared_ptr<core::EventSink> sink, std::string url,
                              std::shared_ptr<HealthHandle> health, core::Runtime& runtime,
                              ProbeOptions options = {});

}  // namespace mirvak::sync
