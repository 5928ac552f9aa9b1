#pragma once

#include <filesystem>
#include <optional>

namespace mirvak::core {

// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();
// Application data: $XDG_DATA_HOME, else ~/.local/share. The same folder serves
// what other platforms split into roaming and local data.
std::optional<std::filesystem::path> roaming_data_dir();
std::optional<std::filesystem::path> local_data_dir();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_RUNTIME_DIR, else a private folder under /tmp made for this user;
// throws Error when that folder exists but is not private to this user.
std::filesystem::path runtime_dir();

}  // namespace mirvak::core
