#pragma once

// JavaScript source text for the scripts the backend runs in a web view.

#include <string>
#include <string_view>

namespace mirvak::shell::gtk {

// `text` as a JavaScript string literal in double quotes: a double quote and a
// backslash get a backslash, tab/CR/LF/NUL are \t \r \n \0, other characters
// that are not printable and combining marks are \u{hex}; everything else
// (a single quote too) stands as it is.
std::string js_string_literal(std::string_view text);

// "window.location.replace({})" with the URL as a string literal: the page is replaced, not
// stacked in the history.
std::string navigation_script(std::string_view url);

}  // namespace mirvak::shell::gtk
