#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
// Injectable "now" for code whose behaviour depends on the time.
using ClockFn = std::function<TimePoint()>;

TimePoint now();

// RFC 3339 in UTC with the fewest of 0/3/6/9 fraction digits.
std::string to_stored_time(TimePoint t);  // "...+00:00": every stored column
std::string to_reply_time(TimePoint t);   // "...Z": command replies
// Any RFC 3339 offset, answered in UTC; none when the text is not RFC 3339.
std::optional<TimePoint> parse_rfc3339(std::string_view text);
// "%Y%m%dT%H%M%SZ", for file names.
std::string to_stamp(TimePoint t);
// "%Y-%m-%dT%H:%M:%S%.3fZ", the log line time.
std::string to_log_time(TimePoint t);
// "%Y-%m-%d" in UTC.
std::string to_utc_date(TimePoint t);

struct UtcFields {
  int year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  unsigned yday;   // 1..366
  unsigned hour, minute, second;
  std::uint32_t nanos;
};
UtcFields utc_fields(TimePoint t);
TimePoint from_utc(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                   unsigned second = 0, std::uint32_t nanos = 0);

// A time of day, as nanoseconds after midnight.
struct TimeOfDay {
  std::int64_t nanos = 0;
  static TimeOfDay hms(int h, int m, int s = 0, std::int64_t frac_nanos = 0);
  std::int64_t whole_seconds() const { return nanos / 1'000'000'000; }
  auto operator<=>(const TimeOfDay&) const = default;
};
// "HH:MM:SS" with a fraction only when one is set.
std::string format_hms(TimeOfDay t);
// "HH:MM".
std::string format_hm(TimeOfDay t);
// The current local time of day (system time zone, daylight saving included).
TimeOfDay local_time_of_day(TimePoint t);

}  // namespace mirvak::core
