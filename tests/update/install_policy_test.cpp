/*
 * Tests parsing of the update install window from text and environment variables, and the check of
 * whether a time of day falls inside it. A table pins accepted and rejected strings, the
 * environment test shows each bound falls back on its own, and the last test fixes half-open
 * bounds and wraparound past midnight.
 */
#include "update/install_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace mirvak::update {
namespace {

TEST(InstallWindow, ParsesHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<core::TimeOfDay> expected;
  };
  // Hours and minutes take one or two digits each and surrounding whitespace is trimmed; a sign,
  // seconds, a suffix or an empty part rejects the text.
  const Case cases[] = {
      {"3:05", core::TimeOfDay::hms(3, 5)}, {"03:05", core::TimeOfDay::hms(3, 5)},
      {"  03:05 \n", core::TimeOfDay::hms(3, 5)}, {"3:5", core::TimeOfDay::hms(3, 5)},
      {"23:59", core::TimeOfDay::hms(23, 59)}, {"0:00", core::TimeOfDay::hms(0, 0)},
      {"24:00", std::nullopt}, {"03:60", std::nullopt}, {"03:05:00", std::nullopt},
      {"0305", std::nullopt}, {"", std::nullopt}, {"9:00pm", std::nullopt},
      {"003:05", std::nullopt}, {":05", std::nullopt}, {"3:", std::nullopt},
      {"+3:05", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_of_day(c.text), c.expected) << c.text;
}

TEST(InstallWindow, EachVariableDefaultsOnItsOwn) {
  ::setenv("MIRVAK_UPDATE_ALLOW_FROM", "22:00", 1);
  ::setenv("MIRVAK_UPDATE_ALLOW_TO", "9:00pm", 1);
  auto p = install_policy_from_env();
  EXPECT_EQ(core::format_hms(p.allow_from), "22:00:00");
  // "9:00pm" fails to parse, so allow_to takes its default while the valid 22:00 still sets
  // allow_from.
  EXPECT_EQ(core::format_hms(p.allow_to), "09:00:00");
  ::setenv("MIRVAK_UPDATE_ALLOW_FROM", "\xff", 1);
  ::unsetenv("MIRVAK_UPDATE_ALLOW_TO");
  // An unparsable value and an unset variable both fall back, giving the default 03:00 to 09:00
  // window.
  p = install_policy_from_env();
  EXPECT_EQ(core::format_hms(p.allow_from), "03:00:00");
  EXPECT_EQ(core::format_hms(p.allow_to), "09:00:00");
  ::unsetenv("MIRVAK_UPDATE_ALLOW_FROM");
}

TEST(InstallWindow, HalfOpenAndOverMidnight) {
  using T = core::TimeOfDay;
  // Start is inclusive and end exclusive.
  const InstallPolicy day{T::hms(3, 0), T::hms(9, 0)};
  EXPECT_FALSE(install_window_allows(day, T::hms(2, 59, 59)));
  EXPECT_TRUE(install_window_allows(day, T::hms(3, 0)));
  EXPECT_FALSE(install_window_allows(day, T::hms(9, 0)));
  // With from later than to, the window wraps midnight.
  const InstallPolicy night{T::hms(22, 0), T::hms(6, 0)};
  EXPECT_TRUE(install_window_allows(night, T::hms(23, 0)));
  EXPECT_TRUE(install_window_allows(night, T::hms(5, 59, 59)));
  EXPECT_FALSE(install_window_allows(night, T::hms(6, 0)));
  // Equal bounds give an empty window, not a full day.
  const InstallPolicy empty{T::hms(4, 0), T::hms(4, 0)};
  EXPECT_FALSE(install_window_allows(empty, T::hms(4, 0)));
}

}  // namespace
}  // namespace mirvak::update
