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

// The whole of a small system file, read without a stream's set-up; none when it cannot be read.
std::optional<std::string> read_proc_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// The first IPv4 address of one interface (the one the system lists first for that name).
std::optional<std::string> first_ipv4(int fd, const std::string& interface) {
  ifreq request{};
  if (interface.size() >= sizeof request.ifr_name) return std::nullopt;
  std::memcpy(request.ifr_name, interface.data(), interface.size());
  request.ifr_addr.sa_family = AF_INET;
  if (::ioctl(fd, SIOCGIFADDR, &request) != 0 || request.ifr_addr.sa_family != AF_INET) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
  if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> local_lan_ip() {
  const auto table = read_proc_file("/proc/net/route");
  if (!table) return std::nullopt;
  // Only the routed interfaces are asked for their address: enumerating every adapter costs a
  // netlink dump of all links, which is most of a /health request. The system lists adapters
  // by interface index, so that order is kept among the routed ones.
  struct Routed {
    unsigned index;
    std::string interface;
  };
  std::vector<Routed> routed;
  for (auto& name : default_route_interfaces(*table)) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index != 0) routed.push_back({index, std::move(name)});
  }
  if (routed.empty()) return std::nullopt;
  std::stable_sort(routed.begin(), routed.end(), [](const Routed& a, const Routed& b) { return a.index < b.index; });
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::vector<Adapter> adapters;
  for (const auto& r : routed) {
    Adapter adapter{r.interface, {}};
    if (auto address = first_ipv4(fd, r.interface)) adapter.ipv4.push_back(std::move(*address));
    adapters.push_back(std::move(adapter));
  }
  ::close(fd);
  return select_lan_ip(*table, adapters);
}

}  // namespace mirvak::lan
