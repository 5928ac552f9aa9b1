#pragma once

// What a scale reader does with the bytes it receives: cut them into lines at LF, clean each
// line, and take the weight out of it with the configured pattern. No I/O, so it can be tested
// on its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace mirvak::peripherals {

// The bytes received since the last line feed. A scale that never sends LF (CR-only lines,
// a wrong baud rate) must not grow memory without end: only the newest `limit` bytes of an
// unterminated line are kept.
class LineBuffer {
 public:
  static constexpr std::size_t kDefaultLimit = 4096;
  explicit LineBuffer(std::size_t limit = kDefaultLimit);

  // Appends the bytes and answers every complete line (LF included), oldest first.
  std::vector<std::string> feed(std::string_view bytes);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::size_t limit_;
  std::string pending_;
};

// A line as the renderer sees it: UTF-8 with bad bytes as U+FFFD, NUL, CR and LF trimmed from
// both ends (spaces and tabs stay).
std::string clean_line(std::string_view line);

// The number of a capture: optional sign, digits, fraction, exponent; inf and nan parse but
// are not finite and give none, as does anything that is not wholly a number.
std::optional<double> parse_weight_number(std::string_view text);

// A compiled weight pattern; capture group 1 is the weight.
class WeightPattern {
 public:
  // Throws core::Error with the engine's message when the pattern does not compile.
  explicit WeightPattern(const std::string& pattern);
  ~WeightPattern();
  WeightPattern(WeightPattern&&) noexcept;
  WeightPattern& operator=(WeightPattern&&) noexcept;

  // The weight in the line, or none (no match, no group 1, group 1 unused, not a number).
  std::optional<double> weight(std::string_view line) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace mirvak::peripherals
