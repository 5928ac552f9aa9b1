#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::core::log {

// Record levels; error is the lowest, trace the highest.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// The maximum level that passes; Off lets nothing through.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// Case-insensitive "off", "error", ... "trace"; none for anything else.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger; only the first call takes effect.
// Answers whether this call installed it.
bool set_logger(std::unique_ptr<Logger> logger);
// The installed logger, or none.
Logger* logger();
void set_max_level(LevelFilter level);
LevelFilter max_level();

inline bool level_passes(Level level) {
  return static_cast<int>(level) <= static_cast<int>(max_level());
}

void dispatch(Level level, std::string_view target, std::string_view message);

// Records above the maximum level are not even formatted.
template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  if (!level_passes(level)) return;
  dispatch(level, target, fmt::format(fmt, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  log(Level::Error, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  log(Level::Warn, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  log(Level::Info, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  log(Level::Debug, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> fmt, Args&&... args) {
  log(Level::Trace, target, fmt, std::forward<Args>(args)...);
}

// An error the caller goes on without: "could not {step} (ignored): {error}" at debug under the
// caller's target, so that no error is dropped unseen and a log at the default level keeps its
// lines. The exception's text is its whole chain.
void ignored(std::string_view target, std::string_view step, std::string_view error);
void ignored(std::string_view target, std::string_view step, const std::exception& error);
// Runs `f`; a std::exception it throws goes to ignored() and no further.
template <typename F>
void ignoring_errors(std::string_view target, std::string_view step, F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    ignored(target, step, e);
  }
}

// The module targets of the program.
namespace targets {
inline constexpr std::string_view app = "mirvak_pos_desktop";
inline constexpr std::string_view db = "mirvak_pos_desktop::db";
inline constexpr std::string_view logger = "mirvak_pos_desktop::logger";
inline constexpr std::string_view sync = "mirvak_pos_desktop::sync";
// Errors the sync daemon goes on without, at debug level: kept apart from the sync target,
// whose lines are fixed.
inline constexpr std::string_view sync_ignored = "mirvak_pos_desktop::sync::ignored";
inline constexpr std::string_view connectivity = "mirvak_pos_desktop::connectivity";
inline constexpr std::string_view health = "mirvak_pos_desktop::health";
inline constexpr std::string_view lan = "mirvak_pos_desktop::lan";
inline constexpr std::string_view mdns = "mirvak_pos_desktop::mdns";
inline constexpr std::string_view peripherals = "mirvak_pos_desktop::peripherals";
inline constexpr std::string_view backups = "mirvak_pos_desktop::backups";
inline constexpr std::string_view crashlog = "mirvak_pos_desktop::crashlog";
inline constexpr std::string_view commands = "mirvak_pos_desktop::commands";
inline constexpr std::string_view startup_error = "mirvak_pos_desktop::startup_error";
inline constexpr std::string_view shell = "mirvak_pos_desktop::shell";
}  // namespace targets

}  // namespace mirvak::core::log
