#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

// The variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> env_utf8(const char* name);
// The variable's raw value when it is set (any bytes).
std::optional<std::string> env_raw(const char* name);

bool is_valid_utf8(std::string_view s);
// Trims ASCII and Unicode white space at both ends.
std::string_view trim_whitespace(std::string_view s);

}  // namespace mirvak::core
