#pragma once

// Byte-level text helpers that every layer shares: UTF-8 checks and repair, Unicode white-space
// trimming, and ASCII letter case. The case helpers never follow the locale: they serve
// protocol names (URL schemes, HTTP methods and header fields, SQL column names, log levels,
// key names), where only A-Z and a-z have a case.
//
// Uses: environment values, stored and received texts that must serialize as JSON, labels
// handed to the window system, header and column lookups.

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogate halves, nothing
// above U+10FFFF. An empty text is valid.
bool is_valid_utf8(std::string_view s);
// The bytes with each one that does not begin a well-formed character replaced by U+FFFD
// (a truncated three-byte sequence gives two); well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
// Whether the byte continues a UTF-8 sequence (10xxxxxx) rather than beginning a character:
// where a text may be cut or counted by characters.
constexpr bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// Trims ASCII and Unicode white space at both ends.
std::string_view trim_whitespace(std::string_view s);

char lower_ascii(char c);
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);
// Equal but for the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, the case of ASCII letters ignored.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// The value of a hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);
// Decodes %XX escapes (either case of hex digit); none when a "%" is not followed by two hex
// digits. The bytes are not checked for UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace mirvak::core
