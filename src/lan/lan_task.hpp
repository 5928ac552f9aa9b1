#pragma once

// The LAN task: starts the HTTP server, then advertises it and tells the pages "lan:ready".

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "lan/http_api.hpp"
#include "lan/lan_server.hpp"

namespace mirvak::lan {

inline constexpr std::string_view kLanReadyEvent = "lan:ready";

// Registers the service and completes once the responder confirms it; throws core::Error.
using Advertise = std::function<boost::asio::awaitable<void>(std::string device_id,
                                                             std::optional<std::string> restaurant_id,
                                                             std::uint16_t port)>;

struct LanTaskOptions {
  ServerOptions server;
  // advertise_lan_service unless a test gives another.
  Advertise advertise;
};

// Spawns the task on the runtime. A bind failure is logged (warn "LAN server failed to bind:
// {}") and ends it; an advertisement failure is logged (warn "mDNS advertise failed: {}") and
// leaves the server serving; only the responder's confirmation emits "lan:ready", once.
void start_lan_task(core::Runtime& runtime, std::shared_ptr<core::EventSink> events, LanState state,
                    LanTaskOptions options = {});

}  // namespace mirvak::lan
