#pragma once

// What every test program shares: private folders, a private home for the program's folder
// variables, and a capture of the log.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace mirvak::test {

// A fresh private folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder variables and the sub-folder of `root` each one names; the sub-folders are made
// private (0700), as XDG_RUNTIME_DIR must be.
inline constexpr std::pair<const char*, const char*> kHomeVariables[] = {
    {"HOME", "home"},
    {"XDG_DATA_HOME", "data"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_RUNTIME_DIR", "runtime"},
    {"MIRVAK_DATA_DIR", "mirvak"},
};

// Points HOME, the XDG folders and MIRVAK_DATA_DIR at sub-folders of `root`, made on the way.
inline void point_home_at(const std::filesystem::path& root) {
  for (const auto& [name, sub] : kHomeVariables) {
    std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / sub, std::filesystem::perms::owner_all);
    ::setenv(name, (root / sub).c_str(), 1);
  }
}

// A private home for its whole life; the variables are put back afterwards.
class PrivateHome {
 public:
  PrivateHome() {
    for (const auto& [name, sub] : kHomeVariables) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    point_home_at(dir_.path());
  }
  ~PrivateHome() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct LogRecord {
  core::log::Level level;
  std::string target;
  std::string message;
};

// Keeps every record of every target until a test takes them.
class CaptureLogger : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // Every record, taken out of the capture.
  std::vector<LogRecord> take_records() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }
  // "LEVEL target: message" of every record, taken out of the capture.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& r : take_records())
      out.push_back(std::string(core::log::level_name(r.level)) + " " + r.target + ": " + r.message);
    return out;
  }
  // "LEVEL message" of the records of one target, taken out of the capture; the others stay.
  std::vector<std::string> take(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::vector<LogRecord> rest;
    for (auto& r : records_) {
      if (r.target == target)
        out.push_back(std::string(core::log::level_name(r.level)) + " " + r.message);
      else
        rest.push_back(std::move(r));
    }
    records_ = std::move(rest);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// The process-wide capture, installed on first use with every level let through. A test
// program has one logger: every test of it that looks at the log goes through this one.
inline CaptureLogger& capture_log() {
  static CaptureLogger* logger = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    if (!core::log::set_logger(std::move(owned))) throw std::logic_error("another logger is installed");
    core::log::set_max_level(core::log::LevelFilter::Trace);
    return raw;
  }();
  return *logger;
}

}  // namespace mirvak::test
