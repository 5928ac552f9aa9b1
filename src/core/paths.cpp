#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/env.hpp"
#include "core/error.hpp"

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

}  // namespace

std::optional<fs::path> roaming_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> local_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

fs::path runtime_dir() {
  if (auto v = env_raw("XDG_RUNTIME_DIR"); v && !v->empty() && fs::path(*v).is_absolute())
    return fs::path(*v);
  fs::path dir = fs::path("/tmp") / ("mirvak-runtime-" + std::to_string(getuid()));
  ::mkdir(dir.c_str(), 0700);
  // Anyone may create names under /tmp: only a private folder of our own is used.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    throw Error("runtime folder " + dir.string() + " is not a private folder of this user");
  return dir;
}

}  // namespace mirvak::core
