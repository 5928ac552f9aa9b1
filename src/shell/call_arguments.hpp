#pragma once

// The named arguments of one command call, decoded from the payload text the page sent, and
// the one source of the argument error texts of every command, the program's and the shell's:
//
//   command {command} expected a value for key {key} but the IPC call used a bytes payload
//   command {command} missing required key {key}
//   invalid args `{key}` for command `{command}`: {the reader's description}
//
// The payload text is read once, when the first argument is asked for; a payload that is no
// object has no members. Values decode through core::Decoder, so records refuse their own
// repeated members.
//
// Uses: the dispatcher's argument parameters (commands::Invocation) and the framework commands.

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json_decode.hpp"

namespace mirvak::shell {

struct CommandCall;

// Where the two families of commands read their arguments differently.
struct ArgumentRules {
  // A key given twice is refused ("duplicate field `{key}`"); otherwise the last one counts, as
  // in a parsed object.
  bool refuse_repeated_keys = false;
  // A null value counts as absent, so a required key given null is missing.
  bool null_is_absent = false;
  // A value of the wrong type or out of range is described by what was expected alone
  // ("expected a boolean"), not by the reader's whole description.
  bool brief_mismatch = false;
};

class CallArguments {
 public:
  // The call must outlive this reader.
  explicit CallArguments(const CommandCall& call, ArgumentRules rules = {});

  const CommandCall& call() const { return call_; }

  // The payload member of that key, or null when the payload has none. Throws the
  // bytes-payload error, or the invalid-args error when the key is repeated against the rules
  // or the text cannot be read.
  const core::RawValue* member(std::string_view key);

  // A required argument: the missing-key error when absent, the invalid-args error when it does
  // not decode.
  template <typename T>
  T required(std::string_view key) {
    const core::RawValue* value = member(key);
    if (!value) throw missing_key(key);
    return decode_argument<T>(key, *value);
  }

  // An optional argument: absent or JSON null is none.
  template <typename T>
  std::optional<T> optional(std::string_view key) {
    const core::RawValue* value = member(key);
    if (!value || value->is_null()) return std::nullopt;
    return decode_argument<T>(key, *value);
  }

 private:
  template <typename T>
  T decode_argument(std::string_view key, const core::RawValue& value) const {
    try {
      return core::decode<T>(value);
    } catch (const core::DecodeError& e) {
      throw invalid_args(key, e);
    }
  }

  core::Error missing_key(std::string_view key) const;
  core::Error invalid_args(std::string_view key, const core::DecodeError& cause) const;

  const CommandCall& call_;
  ArgumentRules rules_;
  std::optional<core::RawValue> payload_;
};

}  // namespace mirvak::shell
