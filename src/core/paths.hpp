#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {

// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();
// Application data: $XDG_DATA_HOME, else ~/.local/share. The same folder serves
// what other platforms split into roaming and local data.
std::optional<std::filesystem::path> roaming_data_dir();
std::optional<std::filesystem::path> local_data_dir();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_dir();
// The temporary folder: $TMPDIR when it names an existing folder by an absolute path, else /tmp.
std::filesystem::path temp_dir();

// Where the daily log files go: "Mirvak/logs" under the local data folder. Only the rule: the
// folder is not made here. None when there is no data folder.
std::optional<std::filesystem::path> daily_log_folder();

// The XDG user folders, by the names user-dirs.dirs gives them (XDG_{name}_DIR).
enum class UserDir { Desktop, Documents, Download, Music, Pictures, PublicShare, Templates, Videos };
std::string_view user_dir_key(UserDir dir);  // "DESKTOP", "DOWNLOAD", "PUBLICSHARE", ...
// The folder as $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs) sets it; when
// the file does not, the desktop folder is ~/Desktop and every other one the home folder. None
// without a home folder.
std::optional<std::filesystem::path> user_dir(UserDir dir);
// The value of XDG_{key}_DIR in the text of a user-dirs.dirs file: a double-quoted "$HOME/..."
// (relative to `home`) or "/..." with backslash escapes; the last line that sets it counts. None
// when no line sets it in one of those two forms.
std::optional<std::filesystem::path> parse_user_dir(std::string_view file_text, std::string_view key,
                                                    const std::filesystem::path& home);

// Whether `path` is `root` or below it, compared whole component by component
// (".../backups2" is not below ".../backups"). Both should be canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);
// `path` with every symbolic link followed, when that lies within one of the roots. Throws
// core::Error "path not readable" (the system's reason attached) when it cannot be resolved,
// and "{who} rejected — {path} is outside the allowed roots" when it lies elsewhere. `roots`
// is asked only once the path has resolved.
std::filesystem::path resolve_within(std::string_view path,
                                     const std::function<std::vector<std::filesystem::path>()>& roots,
                                     std::string_view who);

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
