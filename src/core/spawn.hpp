#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirvak::core {

// Starts `program` (looked up on PATH, no shell) with `args` after it: stdin from /dev/null,
// stdout and stderr shared, no other descriptor inherited, default signal handling. Not waited
// for by the caller; a detached thread reaps it so it never lingers as a zombie. Answers its
// process id.
// Throws Error "cannot start {program}: {os error}" when it cannot be started.
pid_t spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace mirvak::core
