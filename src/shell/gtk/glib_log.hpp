#pragma once

// GLib's log (GLib, GIO, GDK, GTK, WebKit and every other library that logs through GLib)
// handed to the program's logging facade, so the daily log holds the libraries' records too.
// This header carries no GLib.

#include <string>
#include <string_view>

namespace mirvak::shell::gtk {

// Installs the process's one GLib log writer; later calls do nothing. Levels: error and
// critical as error, warning as warn, message and info as info, debug as debug. A fatal
// message is flushed to the log before GLib ends the process.
void route_glib_log();

// The target of a log domain: lower case with "-" as "::" ("GLib-GIO" is "glib::gio"), so a
// filter on "glib" covers its sub-domains; "glib" for a message without a domain.
std::string glib_log_target(std::string_view domain);

}  // namespace mirvak::shell::gtk
