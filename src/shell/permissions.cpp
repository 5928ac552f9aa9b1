#include "shell/permissions.hpp"

#include <algorithm>

#include "shell/shell.hpp"

namespace mirvak::shell {

bool is_framework_command(std::string_view name) { return name.find('.') != std::string_view::npos; }

bool is_own_origin(const AppConfig& config, std::string_view origin) {
  // An empty origin (about:blank, data:, a malformed address) is never the application's own,
  // even when the front-end URL itself fails to give one.
  if (origin.empty()) return false;
  const std::string scheme_prefix = std::string(kShellProtocol) + "://";
  if (origin.substr(0, scheme_prefix.size()) == scheme_prefix) return true;
  const std::string own = origin_of(config.frontend_url);
  return !own.empty() && origin == own;
}

std::optional<std::string> framework_refusal(const AppConfig& config, const CommandCall& call) {
  // The document's origin must be its address's: an opaque or otherwise altered origin is not
  // the application's page even at the application's address.
  const bool own = is_own_origin(config, call.origin) && call.origin == origin_of(call.url);
  const bool granted =
      own && std::any_of(config.capabilities.begin(), config.capabilities.end(), [&](const Capability& c) {
        return c.windows.count(call.window_label) && c.commands.count(call.name);
      });
  if (granted) return std::nullopt;
  // Opaque origins print as browsers print them.
  const std::string origin = call.origin.empty() ? "null" : call.origin;
  return call.name + " not allowed on window \"" + call.window_label + "\", webview \"" + call.window_label +
         "\" (origin " + origin + ")";
}

}  // namespace mirvak::shell
