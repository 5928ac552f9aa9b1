#pragma once

// The process environment as the program reads it: set or not, and valid UTF-8 or not.

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

// The variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> env_utf8(const char* name);
// The variable's raw value when it is set (any bytes).
std::optional<std::string> env_raw(const char* name);

}  // namespace mirvak::core
