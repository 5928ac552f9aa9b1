/*
 * Checks the logger's line format and its daily file name, together with FileLoggerState, which
 * picks the file by the UTC date of each record and prunes old files when it switches. It also
 * checks the level read from the environment, log directive parsing and longest-prefix matching,
 * and the stderr logger. LoggerTest supplies a private home with the filter variable unset, a logs
 * folder and a clock the test sets through now_. open_initial must be called before write. The
 * process-wide init is run in forked children, since it can happen once per process, and the files
 * are checked afterwards.
 */
#include "app/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "support/private_home.hpp"

namespace mirvak::app {
namespace {

namespace fs = std::filesystem;
using core::TimePoint;
using core::log::Level;
using core::log::LevelFilter;
using core::log::Record;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits on newlines. A final newline yields no empty last element, so a file of two terminated
// lines gives two entries.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Writes "x" and sets both access and modification time to `mtime`, split into whole seconds and
// nanoseconds. The ASSERT inside this void helper returns only from touch, not from the test.
void touch(const fs::path& p, TimePoint mtime) {
  std::ofstream(p) << "x";
  const auto ns = mtime.time_since_epoch().count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Lists only the direct entries of `dir`, not its subfolders.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Every folder the code could reach points into a private temporary tree.
class LoggerTest : public ::testing::Test {
 protected:
  // Unsetting the filter variable keeps the default level from leaking in from the caller's
  // environment.
  void SetUp() override {
    root_ = home_.root();
    home_.unset(log_filter_env);
    logs_ = root_ / "logs";
    fs::create_directories(logs_);
  }

  test::PrivateHome home_;
  fs::path root_;
  fs::path logs_;
  // Fixed at 2025-03-01 12:00 UTC; clock_ reads it on every call, so a test moves time by
  // assigning now_.
  TimePoint now_ = core::from_utc(2025, 3, 1, 12, 0, 0);
  core::ClockFn clock_ = [this] { return now_; };
};

// The default target is the one the expected lines name.
Record rec(Level level, std::string_view message,
           std::string_view target = "mirvak_pos_desktop::sync") {
  return Record{level, target, message};
}

// The level is padded to five columns after one space: "ERROR" follows two spaces, "WARN" three.
// 6'000'000 ns shows as ".006".
TEST(LogLine, LevelIsRightAlignedInFiveColumns) {
  const TimePoint t = core::from_utc(2025, 3, 1, 9, 8, 7, 6'000'000);
  const struct {
    Level level;
    const char* expected;
  } cases[] = {
      {Level::Error, "2025-03-01T09:08:07.006Z  ERROR mirvak_pos_desktop: hi there\n"},
      {Level::Warn, "2025-03-01T09:08:07.006Z   WARN mirvak_pos_desktop: hi there\n"},
      {Level::Info, "2025-03-01T09:08:07.006Z   INFO mirvak_pos_desktop: hi there\n"},
      {Level::Debug, "2025-03-01T09:08:07.006Z  DEBUG mirvak_pos_desktop: hi there\n"},
      {Level::Trace, "2025-03-01T09:08:07.006Z  TRACE mirvak_pos_desktop: hi there\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(t, c.level, "mirvak_pos_desktop", "hi there"), c.expected);
  // The name comes from the UTC date of `t`.
  EXPECT_EQ(daily_log_file_name(t), "mirvak-pos-2025-03-01.log");
}

// `after` is 00:00:00.001 on 03-02. Pruning goes by modification time, not by the date in the
// name. A mirvak-pos file at cutoff - 1 s is removed, one exactly at cutoff stays, and other names
// stay whatever their age.
TEST_F(LoggerTest, RecordsAroundMidnightGoToTwoFilesAndTheSwitchPrunes) {
  const TimePoint after = core::from_utc(2025, 3, 2, 0, 0, 0, 1'000'000);
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  const TimePoint cutoff = after - log_retention;
  // The name's date and its mtime disagree, and pruning follows the mtime, 15 days back.
  touch(logs_ / "mirvak-pos-2025-02-01.log", after - days(15));

  FileLoggerState state(logs_, clock_);
  now_ = core::from_utc(2025, 3, 1, 23, 59, 59, 999'000'000);
  // Returns the path of the file for now_'s UTC date.
  const fs::path first = state.open_initial(now_);
  EXPECT_EQ(first, logs_ / "mirvak-pos-2025-03-01.log");
  // Opening the start-up file does not prune.
  EXPECT_TRUE(fs::exists(logs_ / "mirvak-pos-2025-02-01.log"));

  touch(logs_ / "mirvak-pos-2025-02-15.log", cutoff - std::chrono::seconds(1));
  touch(logs_ / "mirvak-pos-2025-02-16.log", cutoff);  // exactly 14 days: kept
  touch(logs_ / "mirvak-pos-2025-02-20.log", after - days(13));
  touch(logs_ / "mirvak-pos-notes.txt", after - days(30));
  touch(logs_ / "other-2025-01-01.log", after - days(30));
  touch(logs_ / "crash-mirvak-pos.log", after - days(30));

  // A record on the day of the initial file neither switches nor prunes.
  state.write(rec(Level::Warn, "before midnight"));
  EXPECT_TRUE(fs::exists(logs_ / "mirvak-pos-2025-02-01.log"));

  now_ = after;
  // The first record on a new date opens that day's file and prunes.
  state.write(rec(Level::Error, "after midnight"));

  EXPECT_THAT(lines_of(first),
              ElementsAre("2025-03-01T23:59:59.999Z   WARN mirvak_pos_desktop::sync: before midnight"));
  EXPECT_THAT(lines_of(logs_ / "mirvak-pos-2025-03-02.log"),
              ElementsAre("2025-03-02T00:00:00.001Z  ERROR mirvak_pos_desktop::sync: after midnight"));
  // Only the two old mirvak-pos files are gone; the .txt file, the other prefix and the crash
  // prefix survive.
  EXPECT_EQ(names_in(logs_),
            (std::set<std::string>{"mirvak-pos-2025-03-01.log", "mirvak-pos-2025-03-02.log",
                                   "mirvak-pos-2025-02-16.log", "mirvak-pos-2025-02-20.log",
                                   "mirvak-pos-notes.txt", "other-2025-01-01.log",
                                   "crash-mirvak-pos.log"}));
}

// The file is chosen from each record's clock, so a clock going back appends to the earlier day's
// file.
TEST_F(LoggerTest, ClockGoingBackReturnsToTheEarlierDaysFile) {
  FileLoggerState state(logs_, clock_);
  now_ = core::from_utc(2025, 3, 2, 8, 0, 0);
  state.open_initial(now_);
  state.write(rec(Level::Info, "day two"));
  now_ = core::from_utc(2025, 3, 1, 8, 0, 0);
  state.write(rec(Level::Info, "back to day one"));
  now_ = core::from_utc(2025, 3, 2, 8, 0, 1);
  state.write(rec(Level::Info, "day two again"));

  EXPECT_THAT(lines_of(logs_ / "mirvak-pos-2025-03-01.log"),
              ElementsAre(HasSubstr("back to day one")));
  EXPECT_THAT(lines_of(logs_ / "mirvak-pos-2025-03-02.log"),
              ElementsAre(HasSubstr("day two"), HasSubstr("day two again")));
}

TEST_F(LoggerTest, SameDayInOtherYearIsANewFile) {
  // Day of the year alone is not the date.
  FileLoggerState state(logs_, clock_);
  now_ = core::from_utc(2024, 3, 1, 8, 0, 0);
  state.open_initial(now_);
  now_ = core::from_utc(2025, 3, 2, 8, 0, 0);  // yday 61 in both years
  // Guards the test's premise: both dates share a day of the year, so only a full date comparison
  // opens a new file.
  ASSERT_EQ(core::utc_fields(now_).yday, core::utc_fields(core::from_utc(2024, 3, 1)).yday);
  state.write(rec(Level::Info, "a year later"));
  EXPECT_THAT(lines_of(logs_ / "mirvak-pos-2025-03-02.log"), ElementsAre(HasSubstr("a year later")));
  // open_initial creates the file even before any record is written.
  EXPECT_EQ(read_file(logs_ / "mirvak-pos-2024-03-01.log"), "");
}

// A folder at the new day's path makes opening fail. That record is lost, not written to the old
// file, and the next write tries to open again.
TEST_F(LoggerTest, FailedOpenOfNewDayDropsTheLineAndTheNextRecordRetries) {
  FileLoggerState state(logs_, clock_);
  now_ = core::from_utc(2025, 3, 1, 23, 0, 0);
  const fs::path first = state.open_initial(now_);
  state.write(rec(Level::Info, "day one"));

  const fs::path second = logs_ / "mirvak-pos-2025-03-02.log";
  fs::create_directory(second);  // cannot be opened as a file
  now_ = core::from_utc(2025, 3, 2, 0, 0, 1);
  state.write(rec(Level::Info, "dropped"));
  EXPECT_THAT(lines_of(first), ElementsAre(HasSubstr("day one")));

  fs::remove(second);
  state.write(rec(Level::Info, "retried"));
  EXPECT_THAT(lines_of(first), ElementsAre(HasSubstr("day one")));
  EXPECT_THAT(lines_of(second), ElementsAre(HasSubstr("retried")));
}

// Prune reads the folder, and failure is printed with this exact prefix instead of being thrown.
TEST_F(LoggerTest, PruneOfMissingFolderReportsOnStderrAndDoesNotThrow) {
  FileLoggerState state(root_ / "gone", clock_);
  ::testing::internal::CaptureStderr();
  state.prune();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[logger] prune failed (non-fatal): reading log dir " + (root_ / "gone").string() +
                     ": No such file or directory\n");
}

// Opening appends, so lines from a run before this state and from earlier states stay in order.
TEST_F(LoggerTest, RestartOnTheSameDayAppends) {
  std::ofstream(logs_ / "mirvak-pos-2025-03-01.log") << "earlier run\n";
  {
    FileLoggerState state(logs_, clock_);
    state.open_initial(now_);
    state.write(rec(Level::Info, "first run"));
  }
  {
    FileLoggerState state(logs_, clock_);
    state.open_initial(now_);
    state.write(rec(Level::Info, "second run"));
  }
  EXPECT_THAT(lines_of(logs_ / "mirvak-pos-2025-03-01.log"),
              ElementsAre("earlier run", HasSubstr("first run"), HasSubstr("second run")));
}

// The error chain names the path it tried and the OS error text.
TEST_F(LoggerTest, InitialOpenFailureNamesThePathAndTheOsError) {
  FileLoggerState state(root_ / "missing", clock_);
  try {
    state.open_initial(now_);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "opening initial log file " +
                                  (root_ / "missing" / "mirvak-pos-2025-03-01.log").string() +
                                  ": No such file or directory");
  }
}

// The file level takes only a single level name, in any letter case. Directives, surrounding
// space, an empty value or bytes that are not UTF-8 all give Info.
TEST_F(LoggerTest, LevelFromTheEnvironmentAndWhatReachesTheFile) {
  const struct {
    std::optional<std::string> value;
    LevelFilter expected;
  } cases[] = {
      {std::nullopt, LevelFilter::Info},
      {"DeBuG", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
      {"Warn", LevelFilter::Warn},
      {"ERROR", LevelFilter::Error},
      {"off", LevelFilter::Off},
      {"mirvak_pos_desktop=trace", LevelFilter::Info},
      {"debug,mirvak_pos_desktop=trace", LevelFilter::Info},
      {" debug", LevelFilter::Info},
      {"", LevelFilter::Info},
      {"de\xff" "bug", LevelFilter::Info},  // not UTF-8
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) ::setenv(log_filter_env, c.value->c_str(), 1);
    else ::unsetenv(log_filter_env);
    const LevelFilter level = file_log_level_from_env();
    EXPECT_EQ(level, c.expected);

    // A folder per case keeps each file to that round's lines.
    const fs::path dir = logs_ / std::to_string(round++);
    fs::create_directory(dir);
    FileLoggerState state(dir, clock_);
    const fs::path file = state.open_initial(now_);
    FileLogger logger(level, state);
    std::vector<std::string> expected;
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      // Relies on each filter casting to the same number as its level, with Off below Error, so
      // nothing passes under Off.
      const bool passes = static_cast<int>(l) <= static_cast<int>(c.expected);
      // The file logger ignores the target when deciding.
      EXPECT_EQ(logger.enabled(l, "any::target"), passes);
      const std::string msg = std::string("at ") + std::string(core::log::level_name(l));
      logger.log(rec(l, msg));
      // The written line carries the record's target, not the one passed to enabled.
      if (passes) expected.push_back(format_log_line(now_, l, "mirvak_pos_desktop::sync", msg));
    }
    std::string all;
    for (const auto& e : expected) all += e;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(file), all);
  }
}

// 8 threads × 300 records = 2400 lines, each of which must be whole, unmixed and unique.
TEST_F(LoggerTest, ConcurrentRecordsAreWholeLines) {
  FileLoggerState state(logs_, clock_);
  const fs::path file = state.open_initial(now_);
  FileLogger logger(LevelFilter::Trace, state);

  constexpr int threads = 8, per_thread = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Sizes around and beyond the writer's buffer.
        const std::size_t pad = (i % 7 == 0) ? 9000 : static_cast<std::size_t>(50 + 37 * i % 3000);
        // Every seventh message pads 9000 characters; the others pad 50 + (37 × i mod 3000),
        // between 50 and 3049.
        const std::string msg =
            fmt::format("t{}-{} {}", t, i, std::string(pad, static_cast<char>('a' + t)));
        logger.log(rec(Level::Info, msg));
      }
    });
  }
  for (auto& th : pool) th.join();

  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  std::set<std::pair<int, int>> seen;
  // The clock is frozen, so every line shares this prefix up to the thread number.
  const std::string prefix = "2025-03-01T12:00:00.000Z   INFO mirvak_pos_desktop::sync: t";
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 80);
    int t = -1, i = -1;
    // Recovers the thread and index written in the message.
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%d-%d", &t, &i), 2);
    const auto body = line.substr(line.find(' ', prefix.size()) + 1);
    // Each body repeats one letter per thread, so text interleaved from another thread shows up as
    // a different letter.
    ASSERT_EQ(body.find_first_not_of(static_cast<char>('a' + t)), std::string::npos)
        << "mixed line from thread " << t;
    // No duplicates and the total count together prove each record appears exactly once.
    EXPECT_TRUE(seen.emplace(t, i).second) << "duplicate " << t << "-" << i;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

// Entries are comma-separated, with spaces trimmed and empty or invalid ones dropped. A bare level
// sets the default, and target=level adds a directive, with a later duplicate replacing an earlier
// one. max_level is the highest of the default and all targets, so "a=off,error" gives Error.
TEST(LogDirectivesParse, Table) {
  using LF = LevelFilter;
  const struct {
    const char* text;
    LF default_level;
    std::vector<LogDirective> targets;
    LF max;
  } cases[] = {
      {"", LF::Info, {}, LF::Info},
      {"debug", LF::Debug, {}, LF::Debug},
      {"TRACE", LF::Trace, {}, LF::Trace},
      {"off", LF::Off, {}, LF::Off},
      {"mirvak_pos_desktop=trace", LF::Info, {{"mirvak_pos_desktop", LF::Trace}}, LF::Trace},
      {"warn,mirvak_pos_desktop::sync=debug",
       LF::Warn,
       {{"mirvak_pos_desktop::sync", LF::Debug}},
       LF::Debug},
      {" a = Debug , b=off ,", LF::Info, {{"a", LF::Debug}, {"b", LF::Off}}, LF::Debug},
      {"error,a=warn", LF::Error, {{"a", LF::Warn}}, LF::Warn},
      {"a=info,a=trace", LF::Info, {{"a", LF::Trace}}, LF::Trace},
      {"a=bogus,=debug,nonsense", LF::Info, {}, LF::Info},
      {"a=off,error", LF::Error, {{"a", LF::Off}}, LF::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const LogDirectives d = parse_log_directives(c.text);
    EXPECT_EQ(d.default_level, c.default_level);
    EXPECT_EQ(d.targets, c.targets);
    EXPECT_EQ(d.max_level(), c.max);
  }
}

// A directive matches its exact target or targets that continue with "::". So "sync" covers
// "sync::inner" but not "syncer", and "mirvak" does not cover "mirvak:". Unmatched targets get the
// default.
TEST(LogDirectivesMatch, LongestTargetPrefixWins) {
  const LogDirectives d = parse_log_directives(
      "mirvak_pos_desktop::sync=trace,info,mirvak_pos_desktop=warn,mirvak=off");
  const struct {
    const char* target;
    LevelFilter expected;
  } cases[] = {
      {"mirvak_pos_desktop", LevelFilter::Warn},
      {"mirvak_pos_desktop::db", LevelFilter::Warn},
      {"mirvak_pos_desktop::sync", LevelFilter::Trace},
      {"mirvak_pos_desktop::sync::inner", LevelFilter::Trace},
      {"mirvak_pos_desktop::syncer", LevelFilter::Warn},
      {"mirvak_pos_desktopx", LevelFilter::Info},
      {"mirvak", LevelFilter::Off},
      {"mirvak::x", LevelFilter::Off},
      {"mirvak:", LevelFilter::Info},
      {"other", LevelFilter::Info},
      {"", LevelFilter::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(d.level_for(c.target), c.expected) << c.target;

  // The order of the directives does not matter.
  const LogDirectives shorter_first = parse_log_directives("a=error,a::b=trace,a::b::c::d=off");
  EXPECT_EQ(shorter_first.level_for("a::x"), LevelFilter::Error);
  EXPECT_EQ(shorter_first.level_for("a::b::c"), LevelFilter::Trace);
  EXPECT_EQ(shorter_first.level_for("a::b::c::d::e"), LevelFilter::Off);
}

TEST_F(LoggerTest, StderrLoggerFiltersPerTargetAndWritesLines) {
  const fs::path out = root_ / "stderr.txt";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // Warn is the default and one target is raised to Debug, so db Info is filtered while sync
    // Debug passes.
    StderrLogger logger(parse_log_directives("warn,mirvak_pos_desktop::sync=debug"), fd, clock_);
    EXPECT_TRUE(logger.enabled(Level::Debug, "mirvak_pos_desktop::sync"));
    EXPECT_FALSE(logger.enabled(Level::Trace, "mirvak_pos_desktop::sync"));
    EXPECT_FALSE(logger.enabled(Level::Info, "mirvak_pos_desktop::db"));
    logger.log(rec(Level::Debug, "sync detail"));
    logger.log(rec(Level::Info, "db chatter", "mirvak_pos_desktop::db"));
    logger.log(rec(Level::Warn, "db trouble", "mirvak_pos_desktop::db"));
  }
  ::close(fd);
  EXPECT_THAT(lines_of(out),
              ElementsAre("2025-03-01T12:00:00.000Z  DEBUG mirvak_pos_desktop::sync: sync detail",
                          "2025-03-01T12:00:00.000Z   WARN mirvak_pos_desktop::db: db trouble"));
}

// The process-wide set-up can happen once per process: these run it in a
// forked child (the child's exit code carries the verdict) and look at the
// files afterwards.
class ProcessLoggerTest : public LoggerTest {
 protected:
  // The folder init_file_logger is expected to use under the private data home.
  fs::path log_dir() const { return home_.data_home() / "Mirvak" / "logs"; }
  // Empty when the folder was never created.
  std::vector<fs::path> log_files() const {
    std::vector<fs::path> out;
    if (fs::exists(log_dir()))
      for (const auto& e : fs::directory_iterator(log_dir())) out.push_back(e.path());
    return out;
  }
};

// Runs the body as a lambda in a death-test child whose exit code is the verdict. stderr is
// flushed by hand because _Exit skips stdio flushing.
#define IN_CHILD(...)                           \
  EXPECT_EXIT(                                  \
      {                                         \
        const int rc = [&]() -> int __VA_ARGS__(); \
        std::fflush(stderr);                    \
        std::_Exit(rc);                         \
      },                                        \
      ::testing::ExitedWithCode(0), "")

TEST_F(ProcessLoggerTest, InitWritesTheFirstLineAndARestartAppends) {
  // The name is also accepted for the date after the runs, so a test crossing midnight UTC still
  // passes.
  const std::string today_before = daily_log_file_name(core::now());
  for (int run = 0; run < 2; ++run) {
    IN_CHILD({
      try {
        const fs::path path = init_file_logger();
        if (path.parent_path() != log_dir()) return 10;
        if (core::log::max_level() != LevelFilter::Info) return 11;
        // Below the default Info, so it must not reach the file.
        core::log::debug(core::log::targets::app, "not written");
        core::log::info(core::log::targets::app, "startup: logs at {}", path.string());
        // Flushed by hand because _Exit runs no destructors.
        core::log::logger()->flush();
        return 0;
      } catch (const core::Error& e) {
        std::fprintf(stderr, "%s\n", e.chain_text().c_str());
        return 1;
      }
    });
  }
  const auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name == today_before || name == daily_log_file_name(core::now())) << name;

  const std::string first = " INFO mirvak_pos_desktop::logger: file logger initialised — writing to " +
                            log_dir().string();
  const std::string second = " INFO mirvak_pos_desktop: startup: logs at " + files[0].string();
  const auto lines = lines_of(files[0]);
  // Two runs, each writing the init line and the startup line, give four lines in one appended
  // file.
  ASSERT_EQ(lines.size(), 4u) << read_file(files[0]);
  for (int run = 0; run < 2; ++run) {
    EXPECT_TRUE(lines[2 * run].ends_with(first)) << lines[2 * run];
    EXPECT_TRUE(lines[2 * run + 1].ends_with(second)) << lines[2 * run + 1];
  }
}

TEST_F(ProcessLoggerTest, InitWithOffCreatesTheFileAndWritesNothing) {
  ::setenv(log_filter_env, "off", 1);
  IN_CHILD({
    try {
      init_file_logger();
      if (core::log::max_level() != LevelFilter::Off) return 11;
      core::log::error(core::log::targets::app, "not written");
      return 0;
    } catch (const core::Error& e) {
      std::fprintf(stderr, "%s\n", e.chain_text().c_str());
      return 1;
    }
  });
  const auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  // Off still creates the day's file but writes nothing to it.
  EXPECT_EQ(fs::file_size(files[0]), 0u);
}

// The first init fails because the data home is a file. The log folder is resolved and remembered
// only after that, on the first success: good2 set afterwards changes nothing and is never
// created.
TEST_F(ProcessLoggerTest, LogDirFailureIsNotRememberedButSuccessIs) {
  const fs::path blocker = root_ / "a-file";
  std::ofstream(blocker) << "x";
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  const std::string good1 = (root_ / "data1").string(), good2 = (root_ / "data2").string();
  IN_CHILD({
    try {
      init_file_logger();
      return 10;
    } catch (const core::Error& e) {
      const std::string want = "creating log dir " + (blocker / "Mirvak" / "logs").string() +
                               ": Not a directory";
      if (e.chain_text() != want) {
        std::fprintf(stderr, "got: %s\n", e.chain_text().c_str());
        return 11;
      }
    }
    ::setenv("XDG_DATA_HOME", good1.c_str(), 1);
    if (daily_log_dir() != fs::path(good1) / "Mirvak" / "logs") return 12;
    ::setenv("XDG_DATA_HOME", good2.c_str(), 1);
    if (daily_log_dir() != fs::path(good1) / "Mirvak" / "logs") return 13;
    if (daily_log_path(core::from_utc(2025, 3, 1)) !=
        fs::path(good1) / "Mirvak" / "logs" / "mirvak-pos-2025-03-01.log")
      return 14;
    if (!fs::is_directory(fs::path(good1) / "Mirvak" / "logs")) return 15;
    if (fs::exists(good2)) return 16;
    return 0;
  });
}

TEST_F(ProcessLoggerTest, InitFailureOnTheDaysFileThenStderrFallback) {
  ::setenv(log_filter_env, "mirvak_pos_desktop::sync=debug", 1);
  // The day's file name uses the real clock, as init_file_logger does.
  const auto path = log_dir() / daily_log_file_name(core::now());
  fs::create_directories(path);  // a folder where the day's file should be
  // The expected pattern needs the init error first and then the Debug line for the sync target on
  // stderr.
  EXPECT_EXIT(
      {
        int rc = 0;
        try {
          init_file_logger();
          rc = 10;
        } catch (const core::Error& e) {
          std::fprintf(stderr, "[startup] file logger init failed: %s\n", e.chain_text().c_str());
        }
        if (core::log::logger() != nullptr) rc = 11;
        if (!install_stderr_logger()) rc = 12;
        if (core::log::max_level() != LevelFilter::Debug) rc = 13;
        if (core::log::logger()->enabled(Level::Debug, "mirvak_pos_desktop::db")) rc = 14;
        if (install_stderr_logger()) rc = 15;
        core::log::debug(core::log::targets::sync, "shown on stderr");
        std::fflush(stderr);
        std::_Exit(rc);
      },
      ::testing::ExitedWithCode(0),
      "\\[startup\\] file logger init failed: opening initial log file .*mirvak-pos-.*\\.log: Is a "
      "directory\n(.|\n)*  DEBUG mirvak_pos_desktop::sync: shown on stderr\n");
  // The failed init leaves the folder where it is.
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace mirvak::app
