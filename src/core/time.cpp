/*
 * Converts between nanosecond system-clock time points, UTC calendar fields and fixed text forms.
 * utc_fields splits a time point into date and time-of-day fields, and every formatter goes
 * through it; from_utc and parse_rfc3339 go the other way through sys_days. Times of day are a
 * plain nanosecond count after midnight, built by TimeOfDay::hms, and local_time_of_day is the
 * only function that consults the system time zone.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace mirvak::core {

namespace chr = std::chrono;

TimePoint now() { return chr::time_point_cast<chr::nanoseconds>(Clock::now()); }

UtcFields utc_fields(TimePoint t) {
  // floor rounds toward earlier days, so a time before 1970 still gets a non-negative time of day:
  // 1 ns before the epoch gives 1969-12-31 at 23:59:59 and 999999999 ns.
  const auto days = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{days};
  const auto in_day = t - days;
  const auto secs = chr::duration_cast<chr::seconds>(in_day).count();
  const auto nanos = (in_day - chr::seconds(secs)).count();
  const chr::sys_days jan1{ymd.year() / chr::January / 1};
  UtcFields f{};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  // Days since January 1 of the same year plus one: January 1 gives 1, December 31 of a leap year
  // 366.
  f.yday = static_cast<unsigned>((days - jan1).count()) + 1;
  f.hour = static_cast<unsigned>(secs / 3600);
  f.minute = static_cast<unsigned>(secs / 60 % 60);
  f.second = static_cast<unsigned>(secs % 60);
  f.nanos = static_cast<std::uint32_t>(nanos);
  return f;
}

TimePoint from_utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second, std::uint32_t nanos) {
  const chr::sys_days d{chr::year{year} / chr::month{month} / chr::day{day}};
  return TimePoint{d} + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second) +
         chr::nanoseconds(nanos);
}

namespace {

// The shortest of 3, 6 or 9 digits that keeps every nonzero digit: 500000000 ns gives ".500",
// 123000 gives ".000123", 1500 gives ".000001500"; zero gives no dot at all.
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string rfc3339(TimePoint t, std::string_view offset) {
  const auto f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second, fraction(f.nanos), offset);
}

}  // namespace

std::string to_stored_time(TimePoint t) { return rfc3339(t, "+00:00"); }
std::string to_reply_time(TimePoint t) { return rfc3339(t, "Z"); }

std::string to_stamp(TimePoint t) {
  const auto f = utc_fields(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute,
                     f.second);
}

std::string to_log_time(TimePoint t) {
  const auto f = utc_fields(t);
  // Milliseconds are cut, not rounded: 999999999 ns prints as .999.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", f.year, f.month, f.day, f.hour,
                     f.minute, f.second, f.nanos / 1'000'000);
}

std::string to_utc_date(TimePoint t) {
  const auto f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  };
  // Consumes one character only when pred accepts it, leaving i as it was otherwise; any failure
  // makes the whole parse answer none.
  auto lit = [&](auto pred) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(4, Y) || !lit([](char c) { return c == '-'; }) || !digits(2, M) ||
      !lit([](char c) { return c == '-'; }) || !digits(2, D) ||
      !lit([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !digits(2, h) ||
      !lit([](char c) { return c == ':'; }) || !digits(2, m) ||
      !lit([](char c) { return c == ':'; }) || !digits(2, sec))
    return std::nullopt;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    int scale = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, truncating to nanoseconds; fewer digits are
      // scaled up afterwards, so ".5" becomes 500000000.
      if (scale < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++scale;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    for (; scale < 9; ++scale) nanos *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit([](char c) { return c == ':'; }) || !digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // sec may be 60 to admit a leap second; day ranges are left to ymd.ok(), which rejects a date
  // such as February 30.
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  const chr::year_month_day ymd{chr::year{Y} / chr::month{static_cast<unsigned>(M)} /
                                chr::day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return std::nullopt;
  // A leap second is folded onto the next second.
  TimePoint t = TimePoint{chr::sys_days{ymd}} + chr::hours(h) + chr::minutes(m) +
                chr::seconds(sec) + chr::nanoseconds(nanos);
  // Subtracting the offset gives UTC: 10:00:00+02:00 becomes 08:00:00Z, while -05:00 adds five
  // hours.
  return t - chr::minutes(offset_min);
}

TimeOfDay TimeOfDay::hms(int h, int m, int s, std::int64_t frac_nanos) {
  // No range check: minutes or seconds above 59 simply carry into the next unit.
  return TimeOfDay{((static_cast<std::int64_t>(h) * 60 + m) * 60 + s) * 1'000'000'000 + frac_nanos};
}

std::string format_hms(TimeOfDay t) {
  const auto secs = t.nanos / 1'000'000'000;
  const auto frac = static_cast<std::uint32_t>(t.nanos % 1'000'000'000);
  return fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, secs / 60 % 60, secs % 60, fraction(frac));
}

std::string format_hm(TimeOfDay t) {
  const auto secs = t.nanos / 1'000'000'000;
  return fmt::format("{:02}:{:02}", secs / 3600, secs / 60 % 60);
}

TimeOfDay local_time_of_day(TimePoint t) {
  const auto secs = chr::floor<chr::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  // localtime_r converts only the whole seconds in the system time zone; the sub-second part comes
  // from t directly, since time_t holds no fraction.
  localtime_r(&tt, &tm);
  const auto frac = (t - secs).count();
  return TimeOfDay::hms(tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace mirvak::core
