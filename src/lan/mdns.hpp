#pragma once

// The register's DNS-SD advertisement over multicast DNS, through the machine's responder
// (avahi-daemon, reached over the system bus). Registered once; the responder keeps it until
// the process ends.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::lan {

inline constexpr std::string_view kServiceType = "_mirvak-pos._tcp.local.";
inline constexpr std::string_view LAN_HOST_NAME = "mirvak-register.local.";

// "Mirvak Register " and the first 8 characters of the device id.
std::string instance_name(std::string_view device_id);
// device_id, restaurant_id (empty when none), version, api_path, health_path.
std::map<std::string, std::string> txt_properties(std::string_view device_id,
                                                   const std::optional<std::string>& restaurant_id);
// A key the responder takes: printable ASCII without "=", not empty.
bool valid_txt_key(std::string_view key);

// Registers the service with the LAN address (when there is one) and logs it. Throws
// core::Error "mdns daemon init failed", "building mdns ServiceInfo failed" or "registering
// mdns service failed" over the responder's message.
void advertise_lan_service(const std::string& device_id, const std::optional<std::string>& restaurant_id,
                           std::uint16_t port);

}  // namespace mirvak::lan
