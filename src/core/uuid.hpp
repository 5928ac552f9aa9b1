#pragma once

#include <string>
#include <string_view>

namespace mirvak::core {

// A random (version 4) UUID in canonical lower-case text.
std::string uuid_v4();
// True for canonical lower-case text of a version 4, RFC 4122 variant UUID.
bool is_canonical_uuid_v4(std::string_view text);

}  // namespace mirvak::core
