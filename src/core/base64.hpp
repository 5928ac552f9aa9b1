#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) decoded; none for empty
// text, a length that is not a multiple of 4, a character outside the alphabet or anything
// after the padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace mirvak::core
