#pragma once

// The updater's daily install window: when an update may be installed, as the deployment sets it.

#include <optional>
#include <string_view>

#include "core/time.hpp"

namespace mirvak::update {

// The updater's daily install window in local time: [allow_from, allow_to), over
// midnight when allow_from is later than allow_to.
struct InstallPolicy {
  core::TimeOfDay allow_from = core::TimeOfDay::hms(3, 0);
  core::TimeOfDay allow_to = core::TimeOfDay::hms(9, 0);
};

// "H:M" with one or two digits each (hours 0-23, minutes 0-59), white space
// around it ignored.
std::optional<core::TimeOfDay> parse_time_of_day(std::string_view text);
// The time of day the variable holds, or none when absent, not UTF-8 or malformed.
std::optional<core::TimeOfDay> read_time_env(const char* name);
// From MIRVAK_UPDATE_ALLOW_FROM and MIRVAK_UPDATE_ALLOW_TO, each defaulting on its own.
InstallPolicy install_policy_from_env();
bool install_window_allows(const InstallPolicy& policy, core::TimeOfDay t);

}  // namespace mirvak::update
