/*
 * Runs LAN startup as one spawned coroutine: bind the HTTP server, advertise its port over mDNS,
 * then emit lan:ready. Each step runs only after the one before succeeds; a failure is logged and
 * ends the coroutine, while a server already bound keeps serving as its own task.
 */
#include "lan/lan_task.hpp"

#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "lan/mdns.hpp"

namespace mirvak::lan {

namespace log = core::log;

void start_lan_task(core::Runtime& runtime, std::shared_ptr<core::EventSink> events, LanState state,
                    LanTaskOptions options) {
  auto task = [](core::Runtime& rt, std::shared_ptr<core::EventSink> events, LanState state,
                 LanTaskOptions options) -> boost::asio::awaitable<void> {
    // Copied here because state is moved into the server below.
    const std::string device_id = state.device_id;
    const auto restaurant = state.restaurant;
    boost::asio::ip::tcp::endpoint bound;
    try {
      bound = start_lan_server(rt, std::move(state), options.server);
    } catch (const core::Error& e) {
      log::warn(log::targets::app, "LAN server failed to bind: {}", e.chain_text());
      co_return;
    }
    const auto restaurant_id = restaurant ? restaurant->get() : std::nullopt;
    Advertise advertise = options.advertise;
    // Tests may inject their own; otherwise advertise_lan_service runs with its default limits.
    if (!advertise)
      advertise = [](std::string device, std::optional<std::string> restaurant, std::uint16_t port) {
        return advertise_lan_service(std::move(device), std::move(restaurant), port);
      };
    try {
      // The responder works on its own thread; this only waits for its confirmation.
      co_await advertise(device_id, restaurant_id, bound.port());
    } catch (const core::Error& e) {
      log::warn(log::targets::app, "mDNS advertise failed: {}", e.chain_text());
      co_return;
    }
    nlohmann::ordered_json ready = nlohmann::ordered_json::object();
    ready["address"] = endpoint_text(bound);
    // A failed emit is only logged, and the server keeps running.
    if (auto failure = events->emit_ordered(kLanReadyEvent, ready))
      log::ignored(log::targets::lan, "send lan:ready", *failure);
  };
  runtime.spawn("lan task", task(runtime, std::move(events), std::move(state), std::move(options)));
}

}  // namespace mirvak::lan
