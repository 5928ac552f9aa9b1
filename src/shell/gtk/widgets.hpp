#pragma once

// The text helper that the backend's windows, menus, tray icons and dialogs share.

#include <string>

namespace mirvak::shell::gtk {

// `s` when it is valid UTF-8 without NUL bytes, else with each bad byte and each NUL replaced
// by U+FFFD: GTK takes only UTF-8 C strings.
std::string valid_utf8(const std::string& s);

}  // namespace mirvak::shell::gtk
