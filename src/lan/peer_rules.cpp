/*
 * Decides whether a LAN peer is local and whether a browser origin may get CORS headers, and
 * limits the warn lines for refused outside connections. OriginPolicy::allows cuts an origin down
 * to its host and then reuses the address check that is_local_address makes. RefusalLog keeps one
 * entry per refusing address in a bounded map, plus one shared entry for addresses that find the
 * map full.
 */
#include "lan/peer_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/log.hpp"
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
  // The byte mask tests fc00::/7, the unique-local block.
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
  // An origin may only be scheme, host and port, so a path, query, fragment or user part refuses
  // it.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;

  std::string_view host;
  // A bracketed IPv6 literal: the host is the text inside, and after the closing bracket only a
  // port may follow.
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
  // Case-insensitive, and a bare ".local" is refused because the name must be longer than the
  // suffix.
  return name.size() > suffix.size() && name.ends_with(suffix);
}

RefusalLog::RefusalLog(Clock clock, Sink sink, std::size_t tracked)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      sink_(sink ? std::move(sink) : Sink([](const std::string& line) {
        core::log::warn(core::log::targets::lan, "{}", line);
      })),
      tracked_(tracked) {}

void RefusalLog::refused(const boost::asio::ip::address& address) {
  const auto now = clock_();
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Expired entries are dropped only when the map is full, so a new address gets a slot whenever
    // one has lapsed.
    if (entries_.size() >= tracked_) forget_expired(now);
    if (entries_.size() >= tracked_) {
      if (untracked_ && now - untracked_->last_line < kPeriod) {
        ++untracked_->unlogged;
        return;
      }
      const std::size_t count = untracked_ ? untracked_->unlogged + 1 : 1;
      untracked_ = Entry{now, 0};
      sink_(fmt::format("LAN connections from untracked outside addresses refused: {} since the last such line", count));
      return;
    }
    // New: as if its last line were a minute old, so that this refusal is logged.
    it = entries_.emplace(address, Entry{now - kPeriod, 0}).first;
  }
  Entry& entry = it->second;
  // Refusals at 0 s, 10 s and 20 s log the first and count two; one at 65 s logs with "(2 more
  // since the last line)" and resets the count.
  if (now - entry.last_line < kPeriod) {
    ++entry.unlogged;
    return;
  }
  std::string line = fmt::format("LAN connection from {} refused: not a local network address", address.to_string());
  if (entry.unlogged > 0) line += fmt::format(" ({} more since the last line)", entry.unlogged);
  entry = Entry{now, 0};
  sink_(line);
}

void RefusalLog::forget_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.last_line >= kPeriod; });
}

}  // namespace mirvak::lan
