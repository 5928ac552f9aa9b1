#pragma once

// Wraps receipt text to the paper's columns: line feeds start new lines, widths are display
// columns, breaks fall at spaces (dropped there) or after a hyphen inside a word, a word wider
// than the line is cut, and the breaks are chosen by optimal fit so the right edge is even.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::peripherals {

// Display columns of UTF-8 text: wide characters count two, combining marks and controls
// none. Bytes that are not UTF-8 count one each.
std::size_t display_width(std::string_view text);

// The lines of `text` wrapped to `width` columns; an empty text gives one empty line.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace mirvak::peripherals
