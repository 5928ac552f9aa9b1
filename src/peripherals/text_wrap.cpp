/*
 * Wraps text to a column width by minimum-cost line breaking. Each line feed starts a separate
 * paragraph. A paragraph is split at runs of spaces into words, and words are split after inner
 * hyphens; pieces wider than the line are cut. wrap_line then picks the cheapest set of breaks by
 * dynamic programming over prefix sums of fragment widths, and joins each line's fragments,
 * dropping the spaces at each break.
 */
#include "peripherals/text_wrap.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <limits>

#include "core/text.hpp"

namespace mirvak::peripherals {

namespace {

// One character: its bytes and columns.
struct Glyph {
  std::size_t size;
  std::size_t columns;
};

Glyph next_glyph(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                  static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  // An invalid or truncated sequence takes one byte and one column, so callers always advance.
  if (n <= 0) return {1, 1};
  const int w = utf8proc_charwidth(cp);
  return {static_cast<std::size_t>(n), w > 0 ? static_cast<std::size_t>(w) : 0};
}

// A piece that a line may end after: its text, the spaces that follow it (dropped at a
// break) and whether it ends in a hyphen that splits a word.
struct Fragment {
  std::string_view text;
  std::string_view space;
  std::size_t width = 0;
  bool hyphen_split = false;
};

bool is_alnum(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = 0;
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                       static_cast<utf8proc_ssize_t>(text.size() - at), &cp) <= 0)
    return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Start of the character that ends just before `at`.
std::size_t previous_start(std::string_view text, std::size_t at) {
  std::size_t i = at - 1;
  while (i > 0 && core::is_utf8_continuation(text[i])) --i;
  return i;
}

// Words split after each hyphen that stands between two letters or digits ("--flag" stays).
void add_word(std::vector<Fragment>& out, std::string_view word, std::string_view space) {
  std::size_t start = 0;
  // Starting at 1 and stopping before the last byte keeps leading and trailing hyphens in the
  // word; for "re-use" the hyphen at index 2 gives "re-" (hyphen_split) and "use".
  for (std::size_t i = 1; i + 1 < word.size(); ++i) {
    if (word[i] != '-') continue;
    if (!is_alnum(word, previous_start(word, i)) || !is_alnum(word, i + 1)) continue;
    out.push_back({word.substr(start, i + 1 - start), {}, display_width(word.substr(start, i + 1 - start)), true});
    start = i + 1;
  }
  out.push_back({word.substr(start), space, display_width(word.substr(start)), false});
}

// Cuts fragments wider than the line into pieces of at most `width` columns, one character
// at least; only the last piece keeps the spaces and the hyphen.
std::vector<Fragment> break_long(const std::vector<Fragment>& in, std::size_t width) {
  std::vector<Fragment> out;
  for (const auto& f : in) {
    if (f.width <= width) {
      out.push_back(f);
      continue;
    }
    std::size_t start = 0, at = 0, cols = 0;
    while (at < f.text.size()) {
      const Glyph g = next_glyph(f.text, at);
      // The cols > 0 test puts at least one character in each piece even when it alone is too
      // wide; with width 3, "abcdefg" becomes "abc", "def", "g".
      if (cols + g.columns > width && cols > 0) {
        out.push_back({f.text.substr(start, at - start), {}, cols, false});
        start = at;
        cols = 0;
      }
      cols += g.columns;
      at += g.size;
    }
    out.push_back({f.text.substr(start), f.space, cols, f.hyphen_split});
  }
  return out;
}

std::vector<Fragment> fragments_of(std::string_view line, std::size_t width) {
  std::vector<Fragment> words;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t end = i;
    while (end < line.size() && line[end] != ' ') ++end;
    std::size_t next = end;
    while (next < line.size() && line[next] == ' ') ++next;
    add_word(words, line.substr(i, end - i), line.substr(end, next - end));
    i = next;
  }
  return break_long(words, width);
}

std::vector<std::string> wrap_line(std::string_view line, std::size_t width) {
  const auto frags = fragments_of(line, width);
  // An empty paragraph, as between two line feeds, still yields one empty line.
  if (frags.empty()) return {std::string()};

  const std::size_t n = frags.size();
  // prefix[k]: columns of fragments before k, spaces included.
  std::vector<std::size_t> prefix(n + 1, 0);
  // For fragments "ab" with one space and "cd" with none, prefix is 0, 3, 5.
  for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + frags[k].width + display_width(frags[k].space);

  const std::size_t target = width > 0 ? width : 1;
  auto cost = [&](std::size_t i, std::size_t j) {
    // Fragments i..j-1 on one line; the last one's spaces are dropped.
    const std::size_t used = prefix[j] - prefix[i] - display_width(frags[j - 1].space);
    // A line costs 1000, so fewer lines win. Overflow costs 2500 a column, and slack costs its
    // square except on the last line. A last line holding one fragment under a quarter of the
    // target costs 25 more, and so does ending on a hyphen split. With target 10, a non-last line
    // of 7 columns costs 1009.
    std::uint64_t c = 1000;
    if (used > target) {
      c += static_cast<std::uint64_t>(used - target) * 2500;
    } else if (j < n) {
      const std::uint64_t gap = target - used;
      c += gap * gap;
    } else if (i + 1 == j && used * 4 < target) {
      c += 25;
    }
    if (frags[j - 1].hyphen_split) c += 25;
    return c;
  };

  // best[j] is the least cost of laying out fragments 0..j-1, and from[j] is where its last line
  // starts; every pair (i, j) is tried.
  std::vector<std::uint64_t> best(n + 1, std::numeric_limits<std::uint64_t>::max());
  std::vector<std::size_t> from(n + 1, 0);
  best[0] = 0;
  for (std::size_t j = 1; j <= n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const std::uint64_t c = best[i] + cost(i, j);
      if (c < best[j]) {
        best[j] = c;
        from[j] = i;
      }
    }
  }

  std::vector<std::size_t> ends;
  // Following from[] back from n collects line ends last to first; they are read in reverse below.
  for (std::size_t j = n; j > 0; j = from[j]) ends.push_back(j);
  std::vector<std::string> lines;
  std::size_t i = 0;
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    std::string text;
    for (std::size_t k = i; k < *it; ++k) {
      text.append(frags[k].text);
      if (k + 1 < *it) text.append(frags[k].space);
    }
    lines.push_back(std::move(text));
    i = *it;
  }
  return lines;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t cols = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Glyph g = next_glyph(text, at);
    cols += g.columns;
    at += g.size;
  }
  return cols;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    // A trailing line feed leaves an empty final part, and so a final empty line.
    const auto part = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    for (auto& l : wrap_line(part, width)) lines.push_back(std::move(l));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace mirvak::peripherals
