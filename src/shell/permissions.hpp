#pragma once

// The permission gates in front of every command call. They judge by the configuration, the
// origins the program names and the call alone, so every rule is testable without a window
// system.
//
// A framework command passes only when all three hold for one capability of the configuration:
//   - the calling window's label is one of the capability's windows;
//   - the calling page is the application's own: its origin (scheme, host, port) is the
//     front-end URL's, or its address is of the shell's own protocol; and the origin is the one
//     its address gives (a document with an opaque origin, say one served with a CSP sandbox,
//     has none and never passes, whatever its address);
//   - the command is in the capability's list.
//
// The program's own commands (bare names) pass for a top page of the application's own origin
// or of an origin the program names (the address its main window loads, a deployment's further
// hosts), in any window; the same agreement of origin and address is asked for.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Which top pages may call the program's own commands. Copies share the memory of the origins
// already refused, so that each is reported once.
class OwnCommandGate {
 public:
  // Only the application's own origin.
  OwnCommandGate();
  // And these origins; entries that have none (as origin_of gives it) are dropped.
  explicit OwnCommandGate(const std::vector<std::string>& origins);

  // Normalized, without repeats, in the order given.
  const std::vector<std::string>& origins() const { return origins_; }
  // None when the page may call the command; otherwise "command {name} is not allowed for
  // {origin}", the origin "null" when opaque.
  std::optional<std::string> refusal(const AppConfig& config, const CommandCall& call) const;
  // True the first time a page of this origin is refused. Any thread.
  bool first_refusal(const std::string& origin) const;

 private:
  struct Refused;
  std::vector<std::string> origins_;
  std::shared_ptr<Refused> refused_;
};

// A list of origins as a deployment writes one: "scheme://host[:port]" separated by commas,
// blanks around each ignored, a trailing "/" allowed. Entries with a path, a query, a fragment
// or user information, or with no host, are not origins and come back in `rejected`.
struct OriginList {
  std::vector<std::string> origins;   // normalized
  std::vector<std::string> rejected;  // as written
};
OriginList parse_origin_list(std::string_view text);

}  // namespace mirvak::shell
