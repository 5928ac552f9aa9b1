/*
 * Turns raw serial bytes into weights. LineBuffer splits the stream at LF and bounds any
 * unterminated tail; clean_line converts and trims each line; WeightPattern matches it and hands
 * capture group 1 to parse_weight_number. The buffer is the only state kept between calls.
 */
#include "peripherals/scale_lines.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace mirvak::peripherals {

LineBuffer::LineBuffer(std::size_t limit) : limit_(limit) { pending_.reserve(128); }

// Feeding "12.5\n13" returns ["12.5\n"] and keeps "13"; a later "\n" returns ["13\n"]. Lines are
// cut before the limit applies, so every complete line in an oversized chunk is returned; only the
// leftover tail is trimmed to its newest bytes.
std::vector<std::string> LineBuffer::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.emplace_back(pending_, start, lf + 1 - start);
  pending_.erase(0, start);
  if (pending_.size() > limit_) pending_.erase(0, pending_.size() - limit_);
  return lines;
}

std::string clean_line(std::string_view line) {
  // Bad bytes are replaced before trimming, so the trim works on valid UTF-8.
  std::string text = core::lossy_utf8(line);
  const auto trimmed = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = text.size();
  while (b < e && trimmed(text[b])) ++b;
  while (e > b && trimmed(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::optional<double> parse_weight_number(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a minus but no plus; a second sign after it is no number.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  // "1e400" overflows, and strtod gives infinity, rejected below; "1e-400" underflows to a tiny or
  // zero value that is kept.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is infinite (no value); underflow is a tiny or zero weight. strtod tells which,
    // in the C locale whatever the program's locale is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    value = strtod_l(std::string(digits).c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

namespace {
re2::RE2::Options pattern_options() {
  re2::RE2::Options o;
  // A bad pattern is reported only through the thrown error, not through the engine's log.
  o.set_log_errors(false);
  return o;
}
}  // namespace

WeightPattern::WeightPattern(const std::string& pattern)
    : re_(std::make_unique<re2::RE2>(pattern, pattern_options())) {
  if (!re_->ok()) throw core::Error(re_->error());
}
// Defined here, where RE2 is complete, because unique_ptr must see the full type to destroy it.
WeightPattern::~WeightPattern() = default;
WeightPattern::WeightPattern(WeightPattern&&) noexcept = default;
WeightPattern& WeightPattern::operator=(WeightPattern&&) noexcept = default;

std::optional<double> WeightPattern::weight(std::string_view line) const {
  if (re_->NumberOfCapturingGroups() < 1) return std::nullopt;
  re2::StringPiece groups[2];
  const re2::StringPiece text(line.data(), line.size());
  // Unanchored, so the first match anywhere is used. With the default pattern, "W 12.50 kg" gives
  // "12.50" in groups[1], so 12.5.
  if (!re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, 2)) return std::nullopt;
  // A group that took no part in the match has null data, unlike one that matched empty.
  if (groups[1].data() == nullptr) return std::nullopt;
  return parse_weight_number(std::string_view(groups[1].data(), groups[1].size()));
}

}  // namespace mirvak::peripherals
