/*
 * Reads environment variables, copying the value getenv returns; env_utf8 also drops values that
 * are not valid UTF-8.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace mirvak::core {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = env_raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace mirvak::core
