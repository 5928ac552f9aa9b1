#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {

// One error type for the whole program: a chain of messages, outermost first.
class Error : public std::exception {
 public:
  // `where` is the place that raised it, which a crash report names.
  explicit Error(std::string message, std::source_location where = std::source_location::current());
  // `outer` wraps `cause`: the chain is outer followed by the cause's chain.
  Error(std::string outer, const Error& cause, std::source_location where = std::source_location::current());

  // An error whose single cause is a plain text (an OS or library message).
  static Error with_cause(std::string outer, std::string cause,
                          std::source_location where = std::source_location::current());
  // The text of errno `err` as the cause of `outer`.
  static Error from_errno(std::string outer, int err, std::source_location where = std::source_location::current());

  // A new error with `outer` in front of this chain.
  [[nodiscard]] Error context(std::string outer) const;

  const std::string& message() const noexcept { return chain_.front(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The messages joined with ": ".
  const std::string& chain_text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::source_location& where() const noexcept { return where_; }

 private:
  Error() = default;
  void rebuild();
  std::vector<std::string> chain_;
  std::string text_;
  std::source_location where_;
};

// The chain text of any exception: our Error's chain, else what().
std::string error_text(const std::exception& e);

}  // namespace mirvak::core
