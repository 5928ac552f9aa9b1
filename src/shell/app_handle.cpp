/*
 * Finds a plugin by name: the first match in registration order, as a pointer into plugins(), or
 * null.
 */
#include "shell/app_handle.hpp"

#include <algorithm>

namespace mirvak::shell {

const Plugin* AppHandle::plugin(std::string_view name) const {
  const auto& all = plugins();
  auto it = std::find_if(all.begin(), all.end(), [&](const Plugin& p) { return p.name == name; });
  return it == all.end() ? nullptr : &*it;
}

}  // namespace mirvak::shell
