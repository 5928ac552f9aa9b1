#include "core/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace mirvak::core {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (auto h = env_raw("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::optional<fs::path> xdg(const char* var, const char* fallback) {
  if (auto v = env_raw(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

fs::path temp_root() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec || !p.is_absolute()) return "/tmp";
  return p;
}

// Says why $XDG_RUNTIME_DIR is passed over, once for each value it takes.
void warn_runtime_fallback(const std::string& value, const std::string& problem, const fs::path& fallback) {
  static std::mutex mutex;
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

std::optional<std::string> private_dir_problem(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (st.st_uid != ::geteuid()) return fmt::format("owned by user {}", st.st_uid);
  if ((st.st_mode & 077) != 0) return fmt::format("open to other users, mode {:04o}", st.st_mode & 07777);
  return std::nullopt;
}

void check_private_dir(const fs::path& dir) {
  if (auto problem = private_dir_problem(dir))
    throw Error::with_cause("runtime folder " + dir.string() + " is not a private folder of this user", *problem);
}

fs::path runtime_dir() {
  const fs::path fallback = temp_root() / ("mirvak-runtime-" + std::to_string(::geteuid()));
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
