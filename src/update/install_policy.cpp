/*
 * Parses the install window from two environment variables and decides whether a local time of day
 * falls inside it.
 */
#include "update/install_policy.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace mirvak::update {

std::optional<core::TimeOfDay> parse_time_of_day(std::string_view text) {
  text = core::trim_whitespace(text);
  // Reads at most two digits and rejects a value over max. For example, "123:00" stops after "12",
  // finds '3' where ':' must be, and fails.
  auto number = [&](std::size_t& i, int max) -> std::optional<int> {
    const std::size_t start = i;
    int v = 0;
    while (i < text.size() && i - start < 2 && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || v > max) return std::nullopt;
    return v;
  };
  std::size_t i = 0;
  const auto h = number(i, 23);
  if (!h || i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  const auto m = number(i, 59);
  if (!m || i != text.size()) return std::nullopt;
  return core::TimeOfDay::hms(*h, *m);
}

std::optional<core::TimeOfDay> read_time_env(const char* name) {
  const auto value = core::env_utf8(name);
  if (!value) return std::nullopt;
  return parse_time_of_day(*value);
}

InstallPolicy install_policy_from_env() {
  InstallPolicy p;
  if (auto from = read_time_env("MIRVAK_UPDATE_ALLOW_FROM")) p.allow_from = *from;
  if (auto to = read_time_env("MIRVAK_UPDATE_ALLOW_TO")) p.allow_to = *to;
  return p;
}

bool install_window_allows(const InstallPolicy& p, core::TimeOfDay t) {
  // Equal ends give an empty window: with 05:00 to 05:00 no time passes both tests. From 22:00 to
  // 02:00 takes the second branch, which allows 23:30 and 01:00 but not 12:00.
  if (p.allow_from <= p.allow_to) return p.allow_from <= t && t < p.allow_to;
  return t >= p.allow_from || t < p.allow_to;
}

}  // namespace mirvak::update
