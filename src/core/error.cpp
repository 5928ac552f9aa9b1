/*
 * Stores an error as a chain of messages, outermost first, with a cached text of the whole chain.
 * Every constructor and factory ends by calling rebuild, so what() and chain_text() always match
 * chain_. context and the wrapping constructor copy the cause's chain behind the new outer
 * message.
 */
#include "core/error.hpp"

#include <cstring>

namespace mirvak::core {

Error::Error(std::string message, std::source_location where) : where_(where) {
  chain_.push_back(std::move(message));
  rebuild();
}

Error::Error(std::string outer, const Error& cause, std::source_location where) : where_(where) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back(std::move(outer));
  chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
  rebuild();
}

// Uses the private default constructor, so the cause is kept as plain text rather than as an
// Error.
Error Error::with_cause(std::string outer, std::string cause, std::source_location where) {
  Error e;
  e.where_ = where;
  e.chain_ = {std::move(outer), std::move(cause)};
  e.rebuild();
  return e;
}

Error Error::from_errno(std::string outer, int err, std::source_location where) {
  return with_cause(std::move(outer), std::strerror(err), where);
}

Error Error::context(std::string outer) const { return Error(std::move(outer), *this); }

void Error::rebuild() {
  text_.clear();
  for (const auto& m : chain_) {
    // Puts ": " before every message except the first, e.g. {"save failed", "disk full"} gives
    // "save failed: disk full"; if the first message is empty, the text still begins with ": ".
    if (!text_.empty() || &m != &chain_.front()) text_ += ": ";
    text_ += m;
  }
}

std::string error_text(const std::exception& e) {
  // Errors of this type give their joined chain, and any other exception gives its what().
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain_text();
  return e.what();
}

}  // namespace mirvak::core
