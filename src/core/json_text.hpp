#pragma once

// The JSON text that goes to a page, as a command's reply or an event's payload. A stored text
// that is not UTF-8 must not cost the whole reply or event: bad bytes become U+FFFD.

#include <string>

namespace mirvak::core {

template <typename Json>
std::string page_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace mirvak::core
