/*
 * Gives every test in the binary a throwaway home. A global gtest environment makes a private
 * temporary folder with five owner-only subfolders and points HOME, the XDG data, config and
 * runtime variables and MIRVAK_DATA_DIR at them before the first test, then deletes the folder
 * after the last one.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace mirvak::commands::test {

// A fresh private folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-commands-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl must be a writable buffer, and path_
    // is set only after it succeeds.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The test process never sees the real home folder.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    for (const char* sub : {"home", "data", "config", "runtime", "mirvak"}) {
      std::filesystem::create_directories(dir_->path() / sub);
      std::filesystem::permissions(dir_->path() / sub, std::filesystem::perms::owner_all);
    }
    ::setenv("HOME", (dir_->path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_->path() / "runtime").c_str(), 1);
    ::setenv("MIRVAK_DATA_DIR", (dir_->path() / "mirvak").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

// An inline variable is defined once across all translation units, so the environment is
// registered exactly once at static initialization, however many test files include this header.
inline const bool kHomeEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new HomeEnvironment);
  return true;
}();

}  // namespace mirvak::commands::test
