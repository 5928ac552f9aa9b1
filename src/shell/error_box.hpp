#pragma once

// What start-up shows when it cannot go on.

#include <string>
#include <string_view>

namespace mirvak::shell {

// The modal error box: caption "Mirvak POS — {title}", error icon, OK button, kept above.
// Written to stderr as well; stderr alone without a display, or when MIRVAK_ERROR_BOX=stderr.
// Returns when dismissed. Defined by the GTK backend (mirvak_shell_gtk).
void show_error_box(const std::string& title, const std::string& message);
// The package of the web-view runtime the window system needs, for the hint of a start-up
// failure. Defined by the GTK backend.
std::string_view web_view_runtime_package();

}  // namespace mirvak::shell
