#include "core/time.hpp"

#include <gtest/gtest.h>

namespace mirvak::core {
namespace {

TEST(TimeTexts, FewestFractionDigitsInBothForms) {
  struct Case {
    std::uint32_t nanos;
    const char* stored;
    const char* reply;
  };
  const Case cases[] = {
      {0, "2025-03-01T09:15:02+00:00", "2025-03-01T09:15:02Z"},
      {123'000'000, "2025-03-01T09:15:02.123+00:00", "2025-03-01T09:15:02.123Z"},
      {100'000'000, "2025-03-01T09:15:02.100+00:00", "2025-03-01T09:15:02.100Z"},
      {123'456'000, "2025-03-01T09:15:02.123456+00:00", "2025-03-01T09:15:02.123456Z"},
      {123'456'700, "2025-03-01T09:15:02.123456700+00:00", "2025-03-01T09:15:02.123456700Z"},
      {1, "2025-03-01T09:15:02.000000001+00:00", "2025-03-01T09:15:02.000000001Z"},
  };
  for (const auto& c : cases) {
    const auto t = from_utc(2025, 3, 1, 9, 15, 2, c.nanos);
    EXPECT_EQ(to_stored_time(t), c.stored);
    EXPECT_EQ(to_reply_time(t), c.reply);
  }
}

TEST(TimeTexts, StampsLogTimeAndDate) {
  const auto t = from_utc(2025, 12, 31, 23, 59, 59, 999'999'999);
  EXPECT_EQ(to_stamp(t), "20251231T235959Z");
  EXPECT_EQ(to_log_time(t), "2025-12-31T23:59:59.999Z");  // truncated, never rounded up
  EXPECT_EQ(to_utc_date(t), "2025-12-31");
  EXPECT_EQ(to_log_time(from_utc(2025, 1, 2, 3, 4, 5)), "2025-01-02T03:04:05.000Z");
}

TEST(TimeTexts, FieldsIncludeDayOfYear) {
  const auto f = utc_fields(from_utc(2024, 12, 31, 1, 2, 3, 4));
  EXPECT_EQ(f.year, 2024);
  EXPECT_EQ(f.yday, 366u);  // leap year
  EXPECT_EQ(f.hour, 1u);
  EXPECT_EQ(f.nanos, 4u);
  EXPECT_EQ(utc_fields(from_utc(2025, 1, 1)).yday, 1u);
}

TEST(TimeTexts, TimesBeforeTheEpochFormat) {
  const auto t = from_utc(1969, 12, 31, 23, 59, 59, 500'000'000);
  EXPECT_EQ(to_stored_time(t), "1969-12-31T23:59:59.500+00:00");
}

TEST(Rfc3339, ParsesAnyOffsetToUtc) {
  const auto base = from_utc(2025, 3, 1, 9, 15, 2);
  struct Case {
    const char* text;
    TimePoint expected;
  };
  const Case cases[] = {
      {"2025-03-01T09:15:02Z", base},
      {"2025-03-01T09:15:02+00:00", base},
      {"2025-03-01t09:15:02z", base},
      {"2025-03-01 09:15:02Z", base},
      {"2025-03-01T10:45:02+01:30", base},
      {"2025-03-01T04:15:02-05:00", base},
      {"2025-03-01T09:15:02.5Z", base + std::chrono::milliseconds(500)},
      {"2025-03-01T09:15:02.123456789+00:00", base + std::chrono::nanoseconds(123456789)},
      {"2025-03-01T09:15:02.1234567891Z", base + std::chrono::nanoseconds(123456789)},
      {"2025-02-28T23:00:00-10:15", from_utc(2025, 3, 1, 9, 15, 0)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Rfc3339, RejectsWhatIsNotRfc3339) {
  for (const char* text : {"", "2025-03-01", "2025-03-01T09:15:02", "2025-03-01T09:15Z",
                           "2025-13-01T09:15:02Z", "2025-02-30T09:15:02Z", "2025-03-01T24:00:00Z",
                           "2025-03-01T09:15:02.Z", "2025-03-01T09:15:02+0100",
                           "2025-03-01T09:15:02Z ", " 2025-03-01T09:15:02Z", "not a time",
                           "2025-03-01T09:15:02+24:00"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(Rfc3339, RoundTripsTheStoredForm) {
  const auto t = from_utc(2031, 7, 4, 12, 0, 0, 120'000'000);
  EXPECT_EQ(parse_rfc3339(to_stored_time(t)), t);
  EXPECT_EQ(parse_rfc3339(to_reply_time(t)), t);
}

TEST(TimeOfDay, FormatsHoursMinutesSeconds) {
  EXPECT_EQ(format_hms(TimeOfDay::hms(3, 0)), "03:00:00");
  EXPECT_EQ(format_hms(TimeOfDay::hms(23, 5, 9)), "23:05:09");
  EXPECT_EQ(format_hms(TimeOfDay::hms(1, 2, 3, 500'000'000)), "01:02:03.500");
  EXPECT_EQ(format_hm(TimeOfDay::hms(3, 5)), "03:05");
  EXPECT_LT(TimeOfDay::hms(5, 59, 59), TimeOfDay::hms(6, 0));
}

}  // namespace
}  // namespace mirvak::core
