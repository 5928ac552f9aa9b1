#pragma once

// The folders inside which the shell reads a file that a page names (an image from a path).
// The application registers one as managed state; without it every path is refused.

#include <filesystem>
#include <functional>
#include <vector>

namespace mirvak::shell {

struct ReadableFolders {
  // Canonical folders, asked for at each read: they may be made or moved while the
  // application runs.
  std::function<std::vector<std::filesystem::path>()> roots;
};

}  // namespace mirvak::shell
