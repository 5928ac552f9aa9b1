#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirvak::core {

// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();
// Application data: $XDG_DATA_HOME, else ~/.local/share. The same folder serves
// what other platforms split into roaming and local data.
std::optional<std::filesystem::path> roaming_data_dir();
std::optional<std::filesystem::path> local_data_dir();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_dir();

// Why `dir` may not hold this user's locks and sockets (it is missing, a symlink, not a
// folder, another user's, or open to others); none when it may.
std::optional<std::string> private_dir_problem(const std::filesystem::path& dir);
// Throws Error, with private_dir_problem as its cause, when `dir` is not private.
void check_private_dir(const std::filesystem::path& dir);

// $XDG_RUNTIME_DIR when it is a private folder of this user; else "mirvak-runtime-<uid>" in
// the temporary folder ($TMPDIR, else /tmp), made private on first use. A set but unusable
// $XDG_RUNTIME_DIR is logged at warn, once for each value. Throws Error when the fallback
// folder exists but is not private to this user.
std::filesystem::path runtime_dir();

}  // namespace mirvak::core
