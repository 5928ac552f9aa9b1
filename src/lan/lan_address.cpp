#include "lan/lan_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mirvak::lan {

std::vector<std::string> default_route_interfaces(std::string_view route_table) {
  std::vector<std::string> out;
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (!(fields >> iface >> destination)) continue;
    if (destination == "00000000" && std::find(out.begin(), out.end(), iface) == out.end()) out.push_back(iface);
  }
  return out;
}

std::optional<std::string> select_lan_ip(std::string_view route_table, const std::vector<Adapter>& adapters) {
  const auto routed = default_route_interfaces(route_table);
  for (const auto& adapter : adapters) {
    if (std::find(routed.begin(), routed.end(), adapter.interface) == routed.end()) continue;
    if (!adapter.ipv4.empty()) return adapter.ipv4.front();
  }
  return std::nullopt;
}

namespace {

// Adapters in the order the system lists their addresses; one entry per interface.
std::optional<std::vector<Adapter>> system_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Adapter> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Adapter& x) { return x.interface == a->ifa_name; });
    if (it == out.end()) it = out.insert(out.end(), Adapter{a->ifa_name, {}});
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) it->ipv4.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::optional<std::string> local_lan_ip() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto adapters = system_adapters();
  if (!adapters) return std::nullopt;
  return select_lan_ip(table, *adapters);
}

}  // namespace mirvak::lan
