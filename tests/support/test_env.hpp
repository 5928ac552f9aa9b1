#pragma once

// What every test program shares: private folders, a private home for the program's folder
// variables, and a capture of the log.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::test {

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
