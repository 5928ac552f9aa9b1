/*
 * Builds the JSON a page shows for pairing, from the device identity, the LAN address and the mDNS
 * host name.
 */
#include "lan/lan_info.hpp"

#include "core/json_reply.hpp"
#include "lan/http_api.hpp"
#include "lan/mdns.hpp"

namespace mirvak::lan {

nlohmann::ordered_json lan_info(const std::string& device_id, const std::optional<std::string>& restaurant_id,
                                const std::optional<std::string>& lan_ip) {
  std::string host(LAN_HOST_NAME);
  // Drops the final character of LAN_HOST_NAME, the trailing dot of its ".local." ending.
  host.pop_back();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["port"] = LAN_PORT;
  out["device_id"] = device_id;
  out["restaurant_id"] = core::or_null(restaurant_id);
  out["lan_ip"] = core::or_null(lan_ip);
  out["mdns_hostname"] = host;
  // Uses lan_ip when known, and otherwise falls back to the mDNS host name.
  out["health_url"] = "http://" + lan_ip.value_or(host) + ":" + std::to_string(LAN_PORT) + "/health";
  return out;
}

}  // namespace mirvak::lan
