#pragma once

// The text and image helpers that the backend's windows, menus, tray icons and dialogs share.

#include <string>

#include "shell/app_config.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace mirvak::shell::gtk {

// `s` when it is valid UTF-8 without NUL bytes, else with each bad byte and each NUL replaced
// by U+FFFD: GTK takes only UTF-8 C strings.
std::string valid_utf8(const std::string& s);

// A new pixbuf holding a copy of the image's pixels; null when the image holds none (no size, or
// fewer or more bytes than its size asks). The caller unrefs it.
GdkPixbuf* pixbuf_of(const Image& image);

}  // namespace mirvak::shell::gtk
