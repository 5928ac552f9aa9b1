/*
 * Holds the process-wide logger and the level ceiling that the header's formatting templates
 * consult. A logger is installed at most once through set_logger and read back by dispatch with
 * acquire ordering, so a thread that sees the pointer also sees the fully built logger. The
 * ceiling starts at Off, so until set_max_level is called level_passes turns every record away
 * before it is formatted. Both ignored overloads send go-on errors to debug under the caller's
 * target.
 */
#include "core/log.hpp"

#include <atomic>
#include <mutex>

#include "core/error.hpp"
#include "core/text.hpp"

namespace mirvak::core::log {

namespace {

std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Off)};
std::once_flag g_once;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Level.
  return "?";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
  // A linear scan of six names, compared without regard to case, so "WARN" and "Warn" both give
  // Warn.
  for (const auto& [name, level] : names)
    if (ascii_iequal(text, name)) return level;
  return std::nullopt;
}

bool set_logger(std::unique_ptr<Logger> logger) {
  bool installed = false;
  // A second call never enters the lambda, so its logger stays in the unique_ptr and is deleted
  // when that call returns.
  std::call_once(g_once, [&] {
    // Lives for the whole process: records may come from any thread until exit.
    g_logger.store(logger.release(), std::memory_order_release);
    installed = true;
  });
  return installed;
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_max_level(LevelFilter level) {
  // Relaxed ordering is enough here: the value is a plain integer and guards no other data.
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LevelFilter max_level() {
  return static_cast<LevelFilter>(g_max_level.load(std::memory_order_relaxed));
}

void dispatch(Level level, std::string_view target, std::string_view message) {
  Logger* l = logger();
  if (l == nullptr || !l->enabled(level, target)) return;
  l->log(Record{level, target, message});
}

void ignored(std::string_view target, std::string_view step, std::string_view error) {
  debug(target, "could not {} (ignored): {}", step, error);
}

void ignored(std::string_view target, std::string_view step, const std::exception& error) {
  ignored(target, step, error_text(error));
}

}  // namespace mirvak::core::log
