#pragma once

#include <string>
#include <vector>

namespace mirvak::core {

// This process's arguments, the program path included, from /proc/self/cmdline. Empty when
// it cannot be read.
std::vector<std::string> process_arguments();

}  // namespace mirvak::core
