#pragma once

// The origin of an address, as the permission gates and the LAN hub compare them.

#include <string>
#include <string_view>

namespace mirvak::shell {

// scheme://host[:port] of an address, the port only when not the scheme's default; empty
// when the address has no host.
std::string origin_of(std::string_view url);

}  // namespace mirvak::shell
