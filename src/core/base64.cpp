/*
 * Turns standard base64 into bytes one four-character group at a time, each giving up to three
 * bytes, and returns nullopt at the first rule it breaks.
 */
#include "core/base64.hpp"

#include <cstdint>

namespace mirvak::core {

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Fixes the length before any work, so each group below always has four characters.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" only counts as padding in the last group at position 2 or 3, so an "=" anywhere else
      // falls through to value() and is rejected.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // After padding has begun, any other character is an error, e.g. "QQ=Q".
      if (pad) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Packs four 6-bit values into 24 bits. For "QQ==", both Q's are 16, so n is 4259840 and its
    // top byte is 65 ("A"); pad 2 then keeps only that one byte.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace mirvak::core
