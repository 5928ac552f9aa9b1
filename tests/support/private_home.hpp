#pragma once

// The home/XDG sandbox every suite runs in: for its whole life HOME, the XDG data, config, cache
// and runtime folders and the program's data folder (MIRVAK_DATA_DIR) point at fresh sub-folders of
// one private folder, made private (0700) as XDG_RUNTIME_DIR must be. Every variable it changes,
// those a test sets through it included, is put back afterwards and the folder removed.

#include <filesystem>
#include <string>
#include <utility>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::test {

class PrivateHome {
 public:
  PrivateHome() : root_(std::filesystem::canonical(dir_.path())) {
    const std::pair<const char*, std::filesystem::path> folders[] = {
        {"HOME", home()},          {"XDG_DATA_HOME", data_home()}, {"XDG_CONFIG_HOME", config()},
        {"XDG_RUNTIME_DIR", runtime()}, {"MIRVAK_DATA_DIR", data_dir()}, {"XDG_CACHE_HOME", cache()},
    };
    for (const auto& [name, folder] : folders) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      env_.set(name, folder.string());
    }
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data_home() const { return root() / "xdg-data"; }
  std::filesystem::path config() const { return root() / "xdg-config"; }
  std::filesystem::path runtime() const { return root() / "xdg-runtime"; }
  std::filesystem::path cache() const { return root() / "xdg-cache"; }
  std::filesystem::path data_dir() const { return root() / "data"; }

  // Another variable for the home's life.
  void set(const std::string& name, const std::string& value) { env_.set(name, value); }
  void unset(const std::string& name) { env_.unset(name); }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  ScopedEnv env_;  // put back before the folder goes
};

}  // namespace mirvak::test
