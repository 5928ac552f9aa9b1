#pragma once

// The JSON reader's message for a text, or "ok" when it decodes: what the decoding tables
// compare against.

#include <string>

#include "core/json_decode.hpp"

namespace mirvak::test {

template <typename T>
std::string decode_message(const std::string& text) {
  try {
    (void)core::decode_text<T>(text);
    return "ok";
  } catch (const core::DecodeError& e) {
    return e.chain_text();
  }
}

}  // namespace mirvak::test
