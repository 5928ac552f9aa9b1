#include "lan/peer_rules.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace mirvak::lan {

namespace {

bool local_v4(const boost::asio::ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0x64400000, 10) || in(0xA9FE0000, 16);
}

}  // namespace

bool is_local_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return local_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  return v6.is_loopback() || v6.is_link_local() || (bytes[0] & 0xFE) == 0xFC;
}

bool OriginPolicy::allows(std::string_view origin) const {
  if (std::find(trusted_.begin(), trusted_.end(), origin) != trusted_.end()) return true;
  std::string_view rest;
  if (core::ascii_istarts_with(origin, "http://"))
    rest = origin.substr(7);
  else if (core::ascii_istarts_with(origin, "https://"))
    rest = origin.substr(8);
  else
    return false;
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;

  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return false;

  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return is_local_address(address);
  const std::string name = core::lower_ascii(host);
  constexpr std::string_view suffix = ".local";
  return name.size() > suffix.size() && name.ends_with(suffix);
}

}  // namespace mirvak::lan
