/*
 * Finds the user's folders from the XDG variables, the home folder and user-dirs.dirs, and checks
 * paths against allowed roots and the private-folder rules. home_dir feeds xdg(), which gives the
 * data, config and cache folders. user_dir reads user-dirs.dirs from config_dir and hands its text
 * to parse_user_dir. resolve_within canonicalizes with realpath and then compares components
 * through path_within. runtime_dir accepts $XDG_RUNTIME_DIR only when private_dir_problem finds
 * nothing; otherwise it warns and uses a uid-named folder under temp_dir, which is checked by the
 * same rules.
 */
#include "core/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace mirvak::core {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  // An empty $HOME counts as unset, so the password entry for the real uid is tried next.
  if (auto h = env_raw("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::optional<fs::path> xdg(const char* var, const char* fallback) {
  // A relative value is passed over for the home fallback: XDG_CONFIG_HOME="cfg" still gives
  // ~/.config.
  if (auto v = env_raw(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

// Says why $XDG_RUNTIME_DIR is passed over, once for each value it takes.
void warn_runtime_fallback(const std::string& value, const std::string& problem, const fs::path& fallback) {
  static std::mutex mutex;
  // Only the most recent value is remembered, so switching between two bad values warns on every
  // switch.
  static std::optional<std::string> warned;
  std::lock_guard lock(mutex);
  if (warned == value) return;
  warned = value;
  log::warn(log::targets::shell, "XDG_RUNTIME_DIR {} is not usable ({}); using {} instead", value, problem,
            fallback.string());
}

}  // namespace

std::optional<fs::path> roaming_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> local_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }

fs::path temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  // A reported error or a relative answer both fall back to "/tmp".
  if (ec || !p.is_absolute()) return "/tmp";
  return p;
}

std::optional<fs::path> daily_log_folder() {
  auto base = local_data_dir();
  if (!base) base = roaming_data_dir();
  if (!base) return std::nullopt;
  return *base / "Mirvak" / "logs";
}

std::string_view user_dir_key(UserDir dir) {
  switch (dir) {
    case UserDir::Desktop: return "DESKTOP";
    case UserDir::Documents: return "DOCUMENTS";
    case UserDir::Download: return "DOWNLOAD";
    case UserDir::Music: return "MUSIC";
    case UserDir::Pictures: return "PICTURES";
    case UserDir::PublicShare: return "PUBLICSHARE";
    case UserDir::Templates: return "TEMPLATES";
    case UserDir::Videos: return "VIDEOS";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

namespace {

// The value of one `XDG_{key}_DIR="..."` line; none when the line sets something else or is not
// in one of the two forms the file allows.
std::optional<fs::path> user_dir_line(std::string_view line, std::string_view key, const fs::path& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  auto take = [&](std::string_view word) {
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    return true;
  };
  skip_blanks();
  // Matched case-sensitively, with "XDG_" directly before the key: key "DOWNLOAD" matches
  // "XDG_DOWNLOAD_DIR". Blanks may stand before the name and on both sides of "=".
  if (!take("XDG_") || !take(key) || !take("_DIR")) return std::nullopt;
  skip_blanks();
  if (!take("=")) return std::nullopt;
  skip_blanks();
  if (!take("\"")) return std::nullopt;
  bool relative = false;
  if (take("$HOME")) {
    // Only a slash or the closing quote may follow "$HOME", so a bare "$HOME" is accepted and
    // later gives home itself.
    if (!take("/") && !line.starts_with('"')) return std::nullopt;  // "$HOMEX" is no home path
    relative = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  for (;;) {
    if (line.empty()) return std::nullopt;  // no closing quote
    char c = line.front();
    line.remove_prefix(1);
    if (c == '"') break;
    // A backslash takes the next character literally, so \" keeps a quote in the value. A
    // backslash at the very end rejects the line.
    if (c == '\\') {
      if (line.empty()) return std::nullopt;
      c = line.front();
      line.remove_prefix(1);
    }
    value.push_back(c);
  }
  if (!relative) return fs::path(value);
  // "$HOME/Music" gives home/"Music"; "$HOME" and "$HOME/" leave the value empty and give home.
  return value.empty() ? home : home / value;
}

}  // namespace

std::optional<fs::path> parse_user_dir(std::string_view text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Later lines override earlier ones, and a malformed line leaves an earlier value in place.
    if (auto value = user_dir_line(line, key, home)) found = std::move(value);
  }
  return found;
}

std::optional<fs::path> user_dir(UserDir dir) {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  if (const auto config = config_dir()) {
    // A missing or unreadable file falls through to the defaults below.
    std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (auto set = parse_user_dir(text.str(), user_dir_key(dir), *home)) return set;
    }
  }
  return dir == UserDir::Desktop ? *home / "Desktop" : *home;
}

bool path_within(const fs::path& path, const fs::path& root) {
  // Without this check, an empty root would have no components, the loop would never run, and
  // every path would count as within it.
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path resolve_within(std::string_view path, const std::function<std::vector<fs::path>()>& roots,
                        std::string_view who) {
  // The OS reads a path up to its first NUL: what it would resolve is not what was sent.
  if (path.find('\0') != std::string_view::npos) throw Error::from_errno("path not readable", EINVAL);
  const std::string text(path);
  // With a null buffer, realpath allocates the result, which the unique_ptr frees with free. errno
  // is copied straight away, before anything else can change it.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(text.c_str(), nullptr), &::free);
  if (!resolved) {
    const int err = errno;
    throw Error::from_errno("path not readable", err);
  }
  const fs::path canonical(resolved.get());
  // roots() is called only once the path has resolved, so a path that cannot be read never
  // triggers the root lookup.
  for (const auto& root : roots())
    if (path_within(canonical, root)) return canonical;
  throw Error(fmt::format("{} rejected — {} is outside the allowed roots", who, canonical.string()));
}

std::optional<std::string> private_dir_problem(const fs::path& dir) {
  struct stat st {};
  // lstat rather than stat, so that a symbolic link is judged as itself and not as its target.
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (st.st_uid != ::geteuid()) return fmt::format("owned by user {}", st.st_uid);
  // Any group or other permission bit fails the check; the message shows all twelve mode bits, for
  // example 0755.
  if ((st.st_mode & 077) != 0) return fmt::format("open to other users, mode {:04o}", st.st_mode & 07777);
  return std::nullopt;
}

void check_private_dir(const fs::path& dir) {
  if (auto problem = private_dir_problem(dir))
    throw Error::with_cause("runtime folder " + dir.string() + " is not a private folder of this user", *problem);
}

fs::path runtime_dir() {
  const fs::path fallback = temp_dir() / ("mirvak-runtime-" + std::to_string(::geteuid()));
  if (auto v = env_raw("XDG_RUNTIME_DIR"); v && !v->empty()) {
    std::optional<std::string> problem;
    if (!fs::path(*v).is_absolute())
      problem = "not an absolute path";
    else
      problem = private_dir_problem(*v);
    if (!problem) return fs::path(*v);
    warn_runtime_fallback(*v, *problem, fallback);
  }
  // Anyone may create names in the temporary folder: only a private folder of our own is used.
  ::mkdir(fallback.c_str(), 0700);
  check_private_dir(fallback);
  return fallback;
}

}  // namespace mirvak::core
