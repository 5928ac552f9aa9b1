#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace mirvak::core {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;  // what lossy_utf8 makes of it
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain é", true, "plain é"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\x7f", true, "\x7f"},
      {"\xc2\x80", true, "\xc2\x80"},                  // U+0080, the first two-byte one
      {"\xed\x9f\xbf\xee\x80\x80", true, "\xed\x9f\xbf\xee\x80\x80"},  // either side of the surrogates
      {"\xf0\x9f\x8d\x95", true, "\xf0\x9f\x8d\x95"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"a\xff" "b\xc3", false, "a" + R + "b" + R},
      {"\x80x", false, R + "x"},                       // a lone continuation byte
      {"\xc0\xaf", false, R + R},                      // overlong "/"
      {"\xe0\x80\xaf", false, R + R + R},              // overlong, three bytes
      {"\xed\xa0\x80", false, R + R + R},              // a surrogate half
      {"\xf4\x90\x80\x80", false, R + R + R + R},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false, R + R + R + R + R},  // five-byte form
      {"\xe2\x82", false, R + R},                      // cut short at the end
      {"\xe2\x82\x41\xe2\x82\xac", false, R + R + "A\xe2\x82\xac"},  // cut short, then whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes))) << testing::PrintToString(c.bytes);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"patch", "patch", "PATCH"},
      // The neighbours of the letter ranges and non-ASCII bytes stay.
      {"@[`{AZaz09", "@[`{azaz09", "@[`{AZAZ09"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_ascii(c.text), c.lower) << c.text;
    EXPECT_EQ(upper_ascii(c.text), c.upper) << c.text;
  }
  EXPECT_EQ(lower_ascii('Q'), 'q');
  EXPECT_EQ(lower_ascii('\xc3'), '\xc3');

  struct Compare {
    const char *a, *b;
    bool equal, a_starts_with_b;
  };
  const Compare compares[] = {
      {"Content-Length", "content-length", true, true},
      {"HTTPS://pos.example", "https://", false, true},
      {"http", "https://", false, false},
      {"Tel:+1", "tel:", false, true},
      {"\xc3\x89", "\xc3\xa9", false, false},  // É and é differ: not ASCII letters
      {"a", "ab", false, false},
      {"ab", "a", false, true},
      {"", "", true, true},
  };
  for (const auto& c : compares) {
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(ascii_iequal(c.b, c.a), c.equal) << c.b << " " << c.a;
    EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.a_starts_with_b) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace mirvak::core
