/*
 * Sets up logging for the process: a daily UTC-dated file as the main sink, and a standard-error
 * sink as the fallback. init_file_logger reads the level, resolves and caches the log folder,
 * opens the day's file through a FileLoggerState, publishes that state through an atomic pointer
 * and installs a FileLogger in the facade. Each record then goes through FileLoggerState::write,
 * which formats the line, switches files and prunes old ones when the UTC day changes, and writes
 * through a buffered Writer. The stderr logger instead matches per-target directives and writes
 * each line under its own mutex.
 */
#include "app/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace mirvak::app {

namespace fs = std::filesystem;
using core::log::Level;
using core::log::LevelFilter;

namespace {

// Writes all of `data`, retrying short writes; false on an error.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // n is the count actually written, so a short write resumes with the rest: 10 of 25 bytes
    // leaves 15 for the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

// Other processes may read, append to and delete the file while we hold it.
int open_append(const fs::path& path) {
  int fd;
  do {
    // O_APPEND places every write at the current end of the file, so lines from other appenders
    // are not overwritten. O_CLOEXEC keeps the descriptor out of child processes.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Guards only g_dir; resolving and creating the folder happen outside it.
std::mutex g_dir_mutex;
std::optional<fs::path> g_dir;

// Set once by init_file_logger and never freed: any thread may log until exit.
std::atomic<FileLoggerState*> g_state{nullptr};

core::TimePoint mtime_of(const struct stat& st) {
  return core::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

fs::path daily_log_dir() {
  {
    std::lock_guard lock(g_dir_mutex);
    if (g_dir) return *g_dir;
  }
  // Resolution and creation run unlocked, so two threads may both get here; both create the same
  // folder and the first stored value is kept.
  auto folder = core::daily_log_folder();
  if (!folder) throw core::Error("could not resolve OS-standard data directory (APPDATA / XDG_DATA_HOME)");
  fs::path dir = std::move(*folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) {
    std::error_code st;
    // A path that already exists as a non-directory is turned into an error here.
    if (!fs::is_directory(dir, st)) ec = std::make_error_code(std::errc::not_a_directory);
  }
  // A failed attempt is not remembered: the next call tries again.
  if (ec) throw core::Error::with_cause("creating log dir " + dir.string(), ec.message());
  std::lock_guard lock(g_dir_mutex);
  if (!g_dir) g_dir = std::move(dir);  // the first one stored wins
  return *g_dir;
}

std::string daily_log_file_name(core::TimePoint t) {
  // The prefix, a dash, the UTC date from to_utc_date, then ".log".
  return fmt::format("{}-{}.log", log_file_prefix, core::to_utc_date(t));
}

fs::path daily_log_path(core::TimePoint t) { return daily_log_dir() / daily_log_file_name(t); }

LevelFilter file_log_level(const std::optional<std::string>& value) {
  if (!value) return LevelFilter::Info;
  // An unparseable value falls back to Info as well, not only an absent one.
  return core::log::parse_level_filter(*value).value_or(LevelFilter::Info);
}

LevelFilter file_log_level_from_env() { return file_log_level(core::env_utf8(log_filter_env)); }

std::string format_log_line(core::TimePoint t, Level level, std::string_view target,
                            std::string_view message) {
  // The level name is right-aligned to width 5, so a four-letter name gets one leading space and
  // the targets line up.
  return fmt::format("{}  {:>5} {}: {}\n", core::to_log_time(t), core::log::level_name(level),
                     target, message);
}

// ---------------------------------------------------------------------------
// FileLoggerState

// An 8 KiB buffered writer over an append-only descriptor.
class FileLoggerState::Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(log_buffer_size); }
  ~Writer() {
    flush();
    ::close(fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void append(std::string_view data) {
    // Flushing first keeps the buffer at or below log_buffer_size and keeps earlier text ahead of
    // this data.
    if (buf_.size() + data.size() > log_buffer_size) flush();
    // Oversized data skips the buffer. The check above has already emptied it, so a 10000-byte
    // line goes straight to the descriptor in order.
    if (data.size() >= log_buffer_size) {
      write_all(fd_, data);
      return;
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
  }

  // Write errors are ignored: the buffered text is dropped rather than retried,
  // so a later flush cannot repeat a partly written line.
  void flush() {
    if (buf_.empty()) return;
    write_all(fd_, std::string_view(buf_.data(), buf_.size()));
    buf_.clear();
  }

 private:
  int fd_;
  std::vector<char> buf_;
};

FileLoggerState::FileLoggerState(fs::path dir, core::ClockFn clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

FileLoggerState::~FileLoggerState() = default;

fs::path FileLoggerState::open_initial(core::TimePoint t) {
  // The file is opened before the lock is taken; only the hand-over of writer and day is locked.
  const fs::path path = dir_ / daily_log_file_name(t);
  const int fd = open_append(path);
  if (fd < 0) throw core::Error::from_errno("opening initial log file " + path.string(), errno);
  const auto f = core::utc_fields(t);
  std::lock_guard lock(mutex_);
  writer_ = std::make_unique<Writer>(fd);
  // The day is keyed by UTC year and day of year, matching the key write builds.
  day_ = Day{f.year, f.yday};
  return path;
}

void FileLoggerState::write(const core::log::Record& record) {
  // Formatting happens before the lock, so the lock covers only the file work.
  const core::TimePoint t = clock_();
  const std::string line = format_log_line(t, record.level, record.target, record.message);
  const auto f = core::utc_fields(t);
  const Day day{f.year, f.yday};

  std::lock_guard lock(mutex_);
  // A later day, or an earlier one after a clock change.
  if (!day_ || *day_ != day) {
    const int fd = open_append(dir_ / daily_log_file_name(t));
    // The line is dropped; the old file stays and the next record tries again.
    if (fd < 0) return;
    writer_ = std::make_unique<Writer>(fd);  // the old writer flushes and closes
    day_ = day;
    // Pruning runs only on a file switch, while the lock is already held.
    prune_locked();
  }
  writer_->append(line);
  // Each line is flushed at once, so the file holds it when write returns and the buffer never
  // carries text between records.
  writer_->flush();
}

void FileLoggerState::flush() {
  std::lock_guard lock(mutex_);
  if (writer_) writer_->flush();
}

void FileLoggerState::prune() {
  std::lock_guard lock(mutex_);
  prune_locked();
}

void FileLoggerState::prune_locked() const {
  const core::TimePoint now = clock_();
  // With a retention of 1,209,600 s (14 days), subtracting near TimePoint::min() would underflow.
  // In that case the cutoff becomes the clock's epoch.
  const core::TimePoint cutoff =
      now > core::TimePoint::min() + log_retention ? now - log_retention : core::TimePoint{};

  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    const auto err = core::Error::from_errno("reading log dir " + dir_.string(), errno);
    write_stderr(fmt::format("[logger] prune failed (non-fatal): {}\n", err.chain_text()));
    return;
  }
  // Names from the listing are resolved relative to this descriptor by fstatat and unlinkat.
  const int dfd = ::dirfd(d);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;  // end, or an unreadable rest of the listing
    const std::string_view name(entry->d_name);
    // Prefix and suffix are ASCII, so a byte comparison equals one on the
    // name with invalid sequences replaced.
    if (!name.starts_with(log_file_prefix) || !name.ends_with(".log")) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW checks a symlink's own time, and unlinkat then removes the link rather
    // than its target. Entries that fail stat are kept.
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Flag 0 makes unlinkat fail on a directory, so a matching directory is left in place.
    if (mtime_of(st) < cutoff) ::unlinkat(dfd, entry->d_name, 0);  // failure ignored
  }
  ::closedir(d);
}

// ---------------------------------------------------------------------------
// FileLogger

FileLogger::FileLogger(LevelFilter max) : max_(max) {}
FileLogger::FileLogger(LevelFilter max, FileLoggerState& state) : max_(max), fixed_(&state) {}

FileLoggerState* FileLogger::state() const {
  // A fixed state takes precedence. The acquire load pairs with init_file_logger's
  // compare-exchange, so a published state is seen fully built.
  return fixed_ != nullptr ? fixed_ : g_state.load(std::memory_order_acquire);
}

bool FileLogger::enabled(Level level, std::string_view) const {
  // A record passes when its level's numeric value does not exceed max_'s; the target is not used.
  return static_cast<int>(level) <= static_cast<int>(max_);
}

void FileLogger::log(const core::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  FileLoggerState* s = state();
  if (s == nullptr) return;  // set-up failed or has not happened
  s->write(record);
}

void FileLogger::flush() {
  if (FileLoggerState* s = state()) s->flush();
}

fs::path init_file_logger() {
  const LevelFilter level = file_log_level_from_env();
  // This is an early check only. The compare-exchange below is what settles a race between two
  // callers.
  if (core::log::logger() != nullptr || g_state.load() != nullptr)
    throw core::Error("a logger is already installed");
  const fs::path dir = daily_log_dir();
  const core::TimePoint t = core::now();
  auto state = std::make_unique<FileLoggerState>(dir);
  fs::path path = state->open_initial(t);

  FileLoggerState* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, state.get()))
    throw core::Error("a logger is already installed");
  // Ownership is given up only after the pointer is published; the state then lives until exit.
  state.release();
  if (!core::log::set_logger(std::make_unique<FileLogger>(level)))
    throw core::Error("a logger is already installed");
  // The facade's maximum matches the file logger's, so both filter at the same level.
  core::log::set_max_level(level);
  core::log::info(core::log::targets::logger, "file logger initialised — writing to {}",
                  dir.string());
  return path;
}

// ---------------------------------------------------------------------------
// Standard-error logger

LevelFilter LogDirectives::level_for(std::string_view target) const {
  LevelFilter level = default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : targets) {
    // Example: for target "app::ui", "app" and "app::ui" both match and the longer one's level
    // wins. "application" does not match "app", because the next two characters must be "::" with
    // something after them.
    const bool matches =
        target == d.target ||
        (target.size() > d.target.size() + 2 && target.starts_with(d.target) &&
         target.substr(d.target.size(), 2) == "::");
    if (matches && (!found || d.target.size() > best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

LevelFilter LogDirectives::max_level() const {
  // The facade must let through anything some target allows, so the highest level among the
  // default and the directives is taken.
  LevelFilter max = default_level;
  for (const auto& d : targets)
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  return max;
}

LogDirectives parse_log_directives(std::string_view text) {
  LogDirectives out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view part = core::trim_whitespace(text.substr(0, comma));
    // With no comma left, the whole rest is this part and the loop ends afterwards.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;

    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that is not a level is ignored.
      if (auto level = core::log::parse_level_filter(part)) out.default_level = *level;
      continue;
    }
    const std::string_view target = core::trim_whitespace(part.substr(0, eq));
    const auto level = core::log::parse_level_filter(core::trim_whitespace(part.substr(eq + 1)));
    if (target.empty() || !level) continue;
    // Matching by text means the list holds each target at most once.
    bool replaced = false;  // a repeated target: the last one given counts
    for (auto& d : out.targets) {
      if (d.target == target) {
        d.level = *level;
        replaced = true;
      }
    }
    if (!replaced) out.targets.push_back({std::string(target), *level});
  }
  return out;
}

StderrLogger::StderrLogger(LogDirectives directives, int fd, core::ClockFn clock)
    : directives_(std::move(directives)), fd_(fd), clock_(std::move(clock)) {}

bool StderrLogger::enabled(Level level, std::string_view target) const {
  return static_cast<int>(level) <= static_cast<int>(directives_.level_for(target));
}

void StderrLogger::log(const core::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  // Formatting happens outside the lock; the mutex only keeps whole lines from interleaving.
  const std::string line = format_log_line(clock_(), record.level, record.target, record.message);
  std::lock_guard lock(mutex_);
  write_all(fd_, line);
}

bool install_stderr_logger() {
  const auto value = core::env_utf8(log_filter_env);
  // An absent variable parses as empty text, which gives the default Info and no targets.
  LogDirectives directives = parse_log_directives(value ? std::string_view(*value) : "");
  const LevelFilter max = directives.max_level();
  // When a logger is already installed, the facade's maximum is left unchanged.
  if (!core::log::set_logger(std::make_unique<StderrLogger>(std::move(directives)))) return false;
  core::log::set_max_level(max);
  return true;
}

}  // namespace mirvak::app
