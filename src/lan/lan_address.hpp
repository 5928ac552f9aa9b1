#pragma once

// The machine's LAN IPv4 address: the first IPv4 address of the first adapter, in the
// system's order, whose interface carries a default route. Looked up anew at every call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::lan {

struct Adapter {
  std::string interface;  // e.g. "eth0"
  std::vector<std::string> ipv4;  // dotted-decimal, in the system's order
};

// The interfaces of the IPv4 routing table (the text of /proc/net/route) whose entries have
// destination 0.0.0.0.
std::vector<std::string> default_route_interfaces(std::string_view route_table);

// The selection rule over a routing table and an adapter list; none without a match.
std::optional<std::string> select_lan_ip(std::string_view route_table, const std::vector<Adapter>& adapters);

// The rule over this machine's /proc/net/route and adapters; none when either cannot be read.
std::optional<std::string> local_lan_ip();

}  // namespace mirvak::lan
