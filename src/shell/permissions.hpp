#pragma once

// The permission gate for framework commands ("plugin.command"). Pure: it reads the
// configuration and the call, nothing else, so every rule is testable without a window system.
//
// A framework command passes only when all three hold for one capability of the configuration:
//   - the calling window's label is one of the capability's windows;
//   - the calling page is the application's own: its origin (scheme, host, port) is the
//     front-end URL's, or its address is of the shell's own protocol; and the origin is the one
//     its address gives (a document with an opaque origin, say one served with a CSP sandbox,
//     has none and never passes, whatever its address);
//   - the command is in the capability's list.
// The program's own commands (bare names) are not checked here at all.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.hpp"

namespace mirvak::shell {

struct CommandCall;

// The scheme of the shell's own pages. Nothing else can serve a page under it.
inline constexpr std::string_view kShellProtocol = "mirvak";

// Whether the name is a framework command: it contains a ".".
bool is_framework_command(std::string_view name);

// Whether a page of this origin (as origin_of gives it) counts as the application's own.
bool is_own_origin(const AppConfig& config, std::string_view origin);

// None when the framework command may run; otherwise the refusal text, which names the command,
// the window and the page's origin. call.origin is the document's own origin, empty when opaque.
std::optional<std::string> framework_refusal(const AppConfig& config, const CommandCall& call);

}  // namespace mirvak::shell
