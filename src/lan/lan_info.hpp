#pragma once

// The LAN facts the pages show to pair other devices with this register.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace mirvak::lan {

// port, device_id, restaurant_id, lan_ip, mdns_hostname, health_url.
nlohmann::ordered_json lan_info(const std::string& device_id, const std::optional<std::string>& restaurant_id,
                                const std::optional<std::string>& lan_ip);

}  // namespace mirvak::lan
