/*
 * Implements the argument reader and its two error texts. member parses the payload text on first
 * use, looks the key up under the call's rules, and turns every parse or repeated-key failure into
 * the invalid-args error for that key.
 */
#include "shell/call_arguments.hpp"

#include <fmt/format.h>

#include "shell/command.hpp"

namespace mirvak::shell {

CallArguments::CallArguments(const CommandCall& call, ArgumentRules rules) : call_(call), rules_(rules) {}

const core::RawValue* CallArguments::member(std::string_view key) {
  if (call_.payload.is_bytes()) {
    throw core::Error(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  call_.name, key));
  }
  const core::RawValue* value = nullptr;
  try {
    // A failed parse leaves payload_ empty, so the next key asked for parses again and fails the
    // same way, under its own name.
    if (!payload_) payload_ = core::parse_raw(call_.payload.json_text());
    value = rules_.refuse_repeated_keys ? payload_->find_unique(key) : payload_->find(key);
  } catch (const core::DecodeError& e) {
    throw invalid_args(key, e);
  }
  if (value && value->is_null() && rules_.null_is_absent) return nullptr;
  return value;
}

core::Error CallArguments::missing_key(std::string_view key) const {
  return core::Error(fmt::format("command {} missing required key {}", call_.name, key));
}

core::Error CallArguments::invalid_args(std::string_view key, const core::DecodeError& cause) const {
  auto outer = fmt::format("invalid args `{}` for command `{}`", key, call_.name);
  // With brief mismatch, a cause that names what it expected becomes just "expected …"; a cause
  // with no expected text keeps its full description.
  if (rules_.brief_mismatch && !cause.expected().empty())
    return core::Error(std::move(outer), core::Error("expected " + cause.expected()));
  return core::Error(std::move(outer), cause);
}

}  // namespace mirvak::shell
