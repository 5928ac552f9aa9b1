#pragma once

// Who may talk to the LAN hub. The routes take no credential, so two rules keep them to the
// restaurant's own network: a connection must come from a local source address, and a browser
// may write, or read an answer, only from the shell's own origins and from pages served from
// the local network. The refusals of outside connections are logged without flooding the log.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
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

// The warn line for a refused outside connection, at most once a minute per source address: a
// flood of connections would otherwise write a line each. The first refusal of an address is
// logged as it comes; one after a minute or more gives the count refused in between. At most
// `tracked` addresses are remembered (an address whose minute has passed is forgotten, with any
// count not yet logged, when room is needed); refusals from addresses beyond them share one
// line a minute. Only the accept loop calls it: not thread-safe.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const std::string& line)>;
  static constexpr std::chrono::steady_clock::duration kPeriod = std::chrono::minutes(1);
  static constexpr std::size_t kTracked = 1024;

  // By default the steady clock, and warn lines of the LAN target.
  explicit RefusalLog(Clock clock = {}, Sink sink = {}, std::size_t tracked = kTracked);

  void refused(const boost::asio::ip::address& address);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last_line;
    std::size_t unlogged = 0;
  };
  void forget_expired(std::chrono::steady_clock::time_point now);

  Clock clock_;
  Sink sink_;
  std::size_t tracked_;
  std::map<boost::asio::ip::address, Entry> entries_;
  // Refusals from the addresses that found the table full.
  std::optional<Entry> untracked_;
};

}  // namespace mirvak::lan
