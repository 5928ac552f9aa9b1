#include "lan/lan_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// The routing table and an inet socket for the address queries, opened once for the process:
// /health asks for the address at every request, and opening both anew each time was most of
// its cost. Every read regenerates the table and every query asks the kernel again, so no
// answer is kept between calls.
class SystemQueries {
 public:
  SystemQueries()
      : route_(::open("/proc/net/route", O_RDONLY | O_CLOEXEC)), inet_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~SystemQueries() {
    if (route_ >= 0) ::close(route_);
    if (inet_ >= 0) ::close(inet_);
  }
  SystemQueries(const SystemQueries&) = delete;
  SystemQueries& operator=(const SystemQueries&) = delete;

  bool usable() const { return route_ >= 0 && inet_ >= 0; }

  // The whole table as it is now; none when it cannot be read. Reading from offset 0 makes
  // the kernel build the table afresh, and pread keeps concurrent callers apart.
  std::optional<std::string> route_table() const {
    std::string text;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::pread(route_, chunk, sizeof chunk, static_cast<off_t>(text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The interface's index, 0 when there is no such interface.
  unsigned index_of(const std::string& interface) const {
    ifreq request{};
    if (!name_into(request, interface) || ::ioctl(inet_, SIOCGIFINDEX, &request) != 0) return 0;
    return static_cast<unsigned>(request.ifr_ifindex);
  }

  // The interface's first IPv4 address (the one the system lists first for that name).
  std::optional<std::string> first_ipv4(const std::string& interface) const {
    ifreq request{};
    if (!name_into(request, interface)) return std::nullopt;
    request.ifr_addr.sa_family = AF_INET;
    if (::ioctl(inet_, SIOCGIFADDR, &request) != 0 || request.ifr_addr.sa_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }

 private:
  static bool name_into(ifreq& request, const std::string& interface) {
    if (interface.empty() || interface.size() >= sizeof request.ifr_name) return false;
    std::memcpy(request.ifr_name, interface.data(), interface.size());
    return true;
  }

  int route_;
  int inet_;
};

std::optional<std::string> lan_ip_with(const SystemQueries& system) {
  const auto table = system.route_table();
  if (!table) return std::nullopt;
  // Only the routed interfaces are asked for their address: enumerating every adapter costs a
  // netlink dump of all links. The system lists adapters by interface index, so that order is
  // kept among the routed ones.
  struct Routed {
    unsigned index;
    std::string interface;
  };
  std::vector<Routed> routed;
  for (auto& name : default_route_interfaces(*table)) routed.push_back({0, std::move(name)});
  if (routed.size() > 1) {
    for (auto& r : routed) r.index = system.index_of(r.interface);
    std::erase_if(routed, [](const Routed& r) { return r.index == 0; });
    std::stable_sort(routed.begin(), routed.end(), [](const Routed& a, const Routed& b) { return a.index < b.index; });
  }
  std::vector<Adapter> adapters;
  for (auto& r : routed) {
    Adapter adapter{std::move(r.interface), {}};
    if (auto address = system.first_ipv4(adapter.interface)) adapter.ipv4.push_back(std::move(*address));
    adapters.push_back(std::move(adapter));
  }
  return select_lan_ip(*table, adapters);
}

}  // namespace

std::optional<std::string> local_lan_ip() {
  static const SystemQueries shared;
  if (shared.usable()) return lan_ip_with(shared);
  // Not open at the first call (descriptors ran out, say): try afresh rather than never again.
  const SystemQueries once;
  if (!once.usable()) return std::nullopt;
  return lan_ip_with(once);
}

}  // namespace mirvak::lan
