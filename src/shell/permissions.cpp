#include "shell/permissions.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "shell/command.hpp"
#include "shell/origin.hpp"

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

struct OwnCommandGate::Refused {
  std::mutex mutex;
  std::set<std::string> origins;
};

OwnCommandGate::OwnCommandGate() : refused_(std::make_shared<Refused>()) {}

OwnCommandGate::OwnCommandGate(const std::vector<std::string>& origins) : OwnCommandGate() {
  for (const auto& o : origins) {
    std::string origin = origin_of(o);
    if (!origin.empty() && std::find(origins_.begin(), origins_.end(), origin) == origins_.end())
      origins_.push_back(std::move(origin));
  }
}

std::optional<std::string> OwnCommandGate::refusal(const AppConfig& config, const CommandCall& call) const {
  // As for framework commands: an opaque or altered origin is no origin's page.
  const bool agrees = !call.origin.empty() && call.origin == origin_of(call.url);
  const bool listed = is_own_origin(config, call.origin) ||
                      std::find(origins_.begin(), origins_.end(), call.origin) != origins_.end();
  if (agrees && listed) return std::nullopt;
  return "command " + call.name + " is not allowed for " + (call.origin.empty() ? "null" : call.origin);
}

bool OwnCommandGate::first_refusal(const std::string& origin) const {
  std::lock_guard lock(refused_->mutex);
  return refused_->origins.insert(origin).second;
}

namespace {

// "scheme://host[:port]" and at most a "/" after it: nothing origin_of would silently drop.
bool is_bare_origin(std::string_view entry) {
  const auto start = entry.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = entry.substr(start + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  return end == std::string_view::npos || rest.substr(end) == "/";
}

}  // namespace

OriginList parse_origin_list(std::string_view text) {
  OriginList out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = core::trim_whitespace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    std::string origin = is_bare_origin(entry) ? origin_of(entry) : std::string();
    if (origin.empty())
      out.rejected.emplace_back(entry);
    else if (std::find(out.origins.begin(), out.origins.end(), origin) == out.origins.end())
      out.origins.push_back(std::move(origin));
  }
  return out;
}

}  // namespace mirvak::shell
