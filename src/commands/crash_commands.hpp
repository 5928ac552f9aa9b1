#pragma once

// The crash-log commands: crash_log, crash_list, crash_clear, crash_dir.

#include <cstdint>

#include "core/json_decode.hpp"

namespace mirvak::commands {

class CommandTable;

struct CrashListArgs {
  std::uint64_t limit = 50;
};

void register_crash_commands(CommandTable& table);

}  // namespace mirvak::commands

namespace mirvak::core {

template <>
struct Decoder<commands::CrashListArgs> {
  static commands::CrashListArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
