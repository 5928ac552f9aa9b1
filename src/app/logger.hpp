#pragma once

// The daily file logger behind the logging facade, and the standard-error
// logger used when the daily file cannot be set up.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"

namespace mirvak::app {

// The log-filter environment variable.
inline constexpr const char* log_filter_env = "MIRVAK_LOG";
inline constexpr std::string_view log_file_prefix = "mirvak-pos";
inline constexpr std::size_t log_buffer_size = 8192;
// Daily files older than this are deleted when the day's file changes.
inline constexpr std::chrono::seconds log_retention{1'209'600};

// The log folder ("Mirvak/logs" under the local data folder), created on first
// resolution and remembered for the process. Throws core::Error.
std::filesystem::path daily_log_dir();
// "mirvak-pos-YYYY-MM-DD.log" for the UTC date of `t`.
std::string daily_log_file_name(core::TimePoint t);
// The log folder joined with the file name of `t`. Throws core::Error.
std::filesystem::path daily_log_path(core::TimePoint t);

// The daily log's maximum level from the variable's value: a level name in any
// letter case, else info (absent and non-UTF-8 values included).
core::log::LevelFilter file_log_level(const std::optional<std::string>& value);
core::log::LevelFilter file_log_level_from_env();

// "{time}  {LEVEL:>5} {target}: {message}\n".
std::string format_log_line(core::TimePoint t, core::log::Level level, std::string_view target,
                            std::string_view message);

// The open day's file and the date it belongs to, behind one mutex. The
// process-wide instance sits behind FileLogger; tests make their own with a
// folder and a clock of their choosing.
class FileLoggerState {
 public:
  explicit FileLoggerState(std::filesystem::path dir, core::ClockFn clock = core::now);
  ~FileLoggerState();
  FileLoggerState(const FileLoggerState&) = delete;
  FileLoggerState& operator=(const FileLoggerState&) = delete;

  // Opens the file of `t`'s day without pruning and answers its path.
  // Throws core::Error "opening initial log file {}".
  std::filesystem::path open_initial(core::TimePoint t);
  // Formats the line with the clock's time, switches file on a change of UTC
  // day (then prunes), and writes the line out before returning.
  void write(const core::log::Record& record);
  void flush();
  // Deletes daily files last modified before the clock's time minus the retention.
  void prune();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  class Writer;
  struct Day {
    int year;
    unsigned yday;
    bool operator==(const Day&) const = default;
  };

  void prune_locked() const;

  const std::filesystem::path dir_;
  const core::ClockFn clock_;
  std::mutex mutex_;
  std::unique_ptr<Writer> writer_;
  std::optional<Day> day_;
};

// The logger installed in the facade: the maximum level, over the
// process-wide FileLoggerState (or a given one).
class FileLogger final : public core::log::Logger {
 public:
  explicit FileLogger(core::log::LevelFilter max);
  FileLogger(core::log::LevelFilter max, FileLoggerState& state);

  bool enabled(core::log::Level level, std::string_view target) const override;
  void log(const core::log::Record& record) override;
  void flush() override;

  core::log::LevelFilter max_level() const { return max_; }

 private:
  FileLoggerState* state() const;
  core::log::LevelFilter max_;
  FileLoggerState* fixed_ = nullptr;
};

// The first thing start-up does: level from MIRVAK_LOG, the day's file opened, FileLogger
// installed and the facade's maximum level set. Answers the day's file path.
// Throws core::Error; nothing is installed then.
std::filesystem::path init_file_logger();

// Directives of the standard-error logger: "debug", or a comma-separated list
// of "target=level" and bare levels. A target covers itself and its "::"
// children; the longest matching target wins; a bare level sets the default.
struct LogDirective {
  std::string target;
  core::log::LevelFilter level;
  bool operator==(const LogDirective&) const = default;
};

struct LogDirectives {
  core::log::LevelFilter default_level = core::log::LevelFilter::Info;
  std::vector<LogDirective> targets;

  core::log::LevelFilter level_for(std::string_view target) const;
  // The highest level any directive lets through.
  core::log::LevelFilter max_level() const;
};

// Malformed entries (unknown level, empty target) are skipped.
LogDirectives parse_log_directives(std::string_view text);

class StderrLogger final : public core::log::Logger {
 public:
  explicit StderrLogger(LogDirectives directives, int fd = 2, core::ClockFn clock = core::now);

  bool enabled(core::log::Level level, std::string_view target) const override;
  void log(const core::log::Record& record) override;
  void flush() override {}

 private:
  const LogDirectives directives_;
  const int fd_;
  const core::ClockFn clock_;
  std::mutex mutex_;
};

// The fallback when init_file_logger fails: configured from MIRVAK_LOG.
// Answers whether it was installed (false when a logger already was).
bool install_stderr_logger();

}  // namespace mirvak::app
