#pragma once

// The register's DNS-SD advertisement over multicast DNS, through the machine's responder
// (avahi-daemon, reached over the system bus). The responder's connection lives on a thread of
// its own until the process ends: a name that is taken on the network is replaced by the
// responder's alternative, and the same records are registered again after the responder
// restarts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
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

struct AdvertiseLimits {
  // How long the first registration may take, renames included. Probing a name takes about a
  // second; a responder that hangs must not keep the task waiting.
  std::chrono::steady_clock::duration confirm_within = std::chrono::seconds(30);
  // Renames of one registration round before it gives up: every till takes the same host name,
  // so a busy restaurant needs a few, and a broken network must not loop for ever.
  int max_renames = 20;
};

// Registers the service with the LAN address (when there is one) and completes once the
// responder confirms it, after logging "mDNS: advertised ...". Throws core::Error "mdns daemon
// init failed", "building mdns ServiceInfo failed" or "registering mdns service failed" over
// the cause (the responder's message, the name that stayed taken, or the time-out); nothing
// stays registered then. Waits without holding a thread.
boost::asio::awaitable<void> advertise_lan_service(std::string device_id, std::optional<std::string> restaurant_id,
                                                   std::uint16_t port, AdvertiseLimits limits = {});

}  // namespace mirvak::lan
