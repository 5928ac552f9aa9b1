/*
 * Tests how wrap_text breaks text into lines no wider than a column count, and how display_width
 * counts columns.
 */
#include "peripherals/text_wrap.hpp"

#include <gtest/gtest.h>

namespace mirvak::peripherals {
namespace {

TEST(TextWrap, Cases) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t width;
    std::vector<std::string> want;
  };
  // Each case gives a label, the input, the width and the lines expected. The cases cover breaks
  // at spaces and hyphens, forced breaks inside long words, line feeds, wide and zero-width
  // characters, and a width of zero.
  const Case cases[] = {
      {"fits", "Mirvak POS", 42, {"Mirvak POS"}},
      {"empty text", "", 10, {""}},
      {"word longer than the line", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"long word after a short one", "ab cdefghij", 4, {"ab", "cdef", "ghij"}},
      {"spaces at a break are dropped", "a   b", 3, {"a", "b"}},
      {"spaces inside a line stay", "a   b", 10, {"a   b"}},
      {"trailing spaces dropped", "ab   ", 10, {"ab"}},
      {"split after a hyphen", "well-known", 6, {"well-", "known"}},
      {"no split between hyphens", "--flag-", 4, {"--fl", "ag-"}},
      {"line feed", "ab\ncd", 10, {"ab", "cd"}},
      {"line feed at the end", "ab\n", 10, {"ab", ""}},
      {"wide characters count two", "\u65E5\u672C\u8A9E", 4, {"\u65E5\u672C", "\u8A9E"}},
      {"combining marks count none", "e\u0301e\u0301e\u0301 x", 5, {"e\u0301e\u0301e\u0301 x"}},
      // Greedy filling would give "aaa bb" / "cc" / "ddddd".
      {"optimal fit", "aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
      {"width zero keeps one character a line", "ab", 0, {"a", "b"}},
  };
  // The whole vector of lines must match, so an extra empty line or a dropped one fails the case.
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.want) << c.what;
}

TEST(TextWrap, DisplayWidth) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\u20B9"), 1u);
  // A wide character takes two columns, which is why three of them at width 4 wrap as two and then
  // one.
  EXPECT_EQ(display_width("\u65E5"), 2u);
  // The combining mark adds no column, so "e" plus the mark counts as 1.
  EXPECT_EQ(display_width("e\u0301"), 1u);
  // Each of these two bytes is counted as one column, giving 2.
  EXPECT_EQ(display_width("\xFF\xFE"), 2u);
}

}  // namespace
}  // namespace mirvak::peripherals
