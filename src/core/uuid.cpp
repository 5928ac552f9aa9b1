/*
 * Generates random version 4 UUIDs through libuuid and checks canonical lower-case text: 36
 * characters, hyphens at 8, 13, 18 and 23, '4' at 14 and a variant digit 8, 9, a or b at 19.
 */
#include "core/uuid.hpp"

#include <uuid/uuid.h>

namespace mirvak::core {

std::string uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool is_canonical_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  if (s[14] != '4') return false;
  return s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b';
}

}  // namespace mirvak::core
