#include "lan/lan_info.hpp"

#include "lan/http_api.hpp"
#include "lan/mdns.hpp"

namespace mirvak::lan {

nlohmann::ordered_json lan_info(const std::string& device_id, const std::optional<std::string>& restaurant_id,
                                const std::optional<std::string>& lan_ip) {
  std::string host(LAN_HOST_NAME);
  host.pop_back();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["port"] = LAN_PORT;
  out["device_id"] = device_id;
  out["restaurant_id"] = restaurant_id ? nlohmann::ordered_json(*restaurant_id) : nlohmann::ordered_json(nullptr);
  out["lan_ip"] = lan_ip ? nlohmann::ordered_json(*lan_ip) : nlohmann::ordered_json(nullptr);
  out["mdns_hostname"] = host;
  out["health_url"] = "http://" + lan_ip.value_or(host) + ":" + std::to_string(LAN_PORT) + "/health";
  return out;
}

}  // namespace mirvak::lan
