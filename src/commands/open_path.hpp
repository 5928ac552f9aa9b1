#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"

namespace mirvak::commands {

struct OpenPathArgs {
  std::string path;
};

// The folders whose contents the renderer may have shown, canonical, in order: the data folder,
// the crash-log folder, the backups folder. Resolving them makes the last two when missing; a
// root that cannot be resolved is left out.
std::vector<std::filesystem::path> open_path_roots();

// The one rule of what lies inside a root.
using core::path_within;

// Shows the file or folder in the desktop's file manager, when it lies inside the allowed
// roots. The path is checked before any root is resolved, so a bad path makes no folder.
// Throws core::Error:
//   "path not readable: {os error}"
//   "open_path rejected — {canonical path} is outside the allowed roots"
//   "open failed: {os error}"
void open_path(std::string_view path);

}  // namespace mirvak::commands
