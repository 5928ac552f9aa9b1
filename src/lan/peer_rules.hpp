#pragma once

// Who may talk to the LAN hub. The routes take no credential, so two rules keep them to the
// restaurant's own network: a connection must come from a local source address, and a browser
// is told that a cross-site write is allowed only for the shell's own origins and for pages
// served from the local network.

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace mirvak::lan {

// Loopback, private (10/8, 172.16/12, 192.168/16), shared carrier-grade (100.64/10) and
// link-local IPv4; loopback, link-local and unique-local IPv6; a v4-mapped IPv6 by its IPv4.
bool is_local_address(const boost::asio::ip::address& address);

// Which Origin values get the CORS allow headers.
class OriginPolicy {
 public:
  OriginPolicy() = default;
  // Origins as origin_of gives them ("scheme://host[:port]").
  explicit OriginPolicy(std::vector<std::string> trusted) : trusted_(std::move(trusted)) {}

  // A listed origin, or an http/https origin whose host is a literal local address
  // (is_local_address) or a ".local" name. "null" and anything else are refused.
  bool allows(std::string_view origin) const;

 private:
  std::vector<std::string> trusted_;
};

}  // namespace mirvak::lan
