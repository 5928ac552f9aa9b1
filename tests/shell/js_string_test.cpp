#include <gtest/gtest.h>

#include <string>

#include "shell/gtk/js_string.hpp"

namespace mirvak::shell::gtk {
namespace {

TEST(NavigationScript, EscapesLikeAStringLiteral) {
  struct Case {
    std::string url;
    std::string literal;
  };
  const Case cases[] = {
      {"https://pos.example/", "\"https://pos.example/\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a'b", "\"a'b\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      // Before a digit a bare \0 would read as an octal escape.
      {std::string("a\0" "1", 3), "\"a\\u{0}1\""},
      {"a\x01z\x7f", "\"a\\u{1}z\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},             // combining acute accent
      {"x\xe2\x80\x8by", "\"x\\u{200b}y\""},      // zero-width space (format)
      {"x\xc2\xa0y", "\"x\\u{a0}y\""},            // no-break space
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays
      {"\xf0\x9f\x8d\x95", "\"\xf0\x9f\x8d\x95\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.url), c.literal) << c.literal;
  EXPECT_EQ(navigation_script("https://pos.example/?q=\"x\""),
            "window.location.replace(\"https://pos.example/?q=\\\"x\\\"\")");
}

}  // namespace
}  // namespace mirvak::shell::gtk
