/*
 * Test helpers for app tests. They give each test a private temporary folder, point the home and
 * XDG variables into it for the object's lifetime and restore them afterwards. They also capture
 * every log record in memory as formatted text, so a test can inspect it. The capturing logger is
 * installed globally on first use and stays for the rest of the process.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace mirvak::app::test {

// A fresh private folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-app-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, which is why the
    // template must be a writable std::string.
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

// Points HOME and the XDG folders at a folder of the test's own for its whole life.
class PrivateHome {
 public:
  PrivateHome() {
    // dir_ already exists here, since members are constructed before the body runs.
    for (const char* sub : {"home", "data", "config", "runtime", "mirvak"}) {
      std::filesystem::create_directories(dir_.path() / sub);
      std::filesystem::permissions(dir_.path() / sub, std::filesystem::perms::owner_all);
    }
    set("HOME", "home");
    set("XDG_DATA_HOME", "data");
    set("XDG_CONFIG_HOME", "config");
    set("XDG_RUNTIME_DIR", "runtime");
    set("MIRVAK_DATA_DIR", "mirvak");
  }
  ~PrivateHome() {
    // Each variable was saved once, before its first change, so this puts back the value, or the
    // absence, seen at construction.
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path root() const { return dir_.path(); }

 private:
  void set(const char* name, const char* sub) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, (dir_.path() / sub).c_str(), 1);
  }
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps the lines of one target. Installed once per test process.
class CaptureLogger : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  // Lines read "LEVEL target: message"; enabled accepts every level and target, so nothing is
  // filtered before this point.
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(core::log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                     std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Hands back the lines so far and leaves an empty list, so each take sees only records logged
    // since the previous one.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline CaptureLogger& capture() {
  // The static is initialised once, even under concurrent calls. Ownership passes to the logging
  // core and only the raw pointer is kept. If a logger is already installed, the process aborts.
  static CaptureLogger* logger = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    if (!core::log::set_logger(std::move(owned))) std::abort();
    core::log::set_max_level(core::log::LevelFilter::Trace);
    return raw;
  }();
  return *logger;
}

}  // namespace mirvak::app::test
