#pragma once

// The POS page that command tests call from, on another host than the front end's as in the
// field, and the builder told that its origin may call the program's commands, as the program
// is at start.

#include "shell/builder.hpp"

namespace mirvak::test {

inline constexpr const char* kPosPage = "https://pos.mirvak.example/";

inline void allow_pos_page(shell::Builder& builder) { builder.own_command_origins({kPosPage}); }

}  // namespace mirvak::test
