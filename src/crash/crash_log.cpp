/*
 * Keeps crash entries as JSON lines in the logs folder, in one current file rotated by size, and
 * reads them back and clears them. append_crash rotates the current file once it has passed 1 MiB,
 * swallows an entry that repeats the last fingerprint within ten seconds by only raising its
 * count, appends the line, then starts one forwarder thread per configured target. File access
 * from all threads goes through file_mutex, and the repeat state is one process-wide record under
 * its own lock.
 */
#include "crash/crash_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/json_reply.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "crash/crash_forward.hpp"
#include "store/db.hpp"

namespace mirvak::crash {

namespace fs = std::filesystem;
using core::Error;

namespace {

// Checked before a line is added, so the current file may end somewhat above 1 MiB.
constexpr std::uintmax_t kRotateAbove = 1024 * 1024;
// Rotated files beyond this many, the oldest by name, are deleted after each rotation.
constexpr std::size_t kKeepRotated = 5;
constexpr std::int64_t kRepeatWindowSeconds = 10;
constexpr const char* kCurrent = "crashes.jsonl";

// The last written crash's fingerprint, its latest occurrence and how often it has been seen.
struct RepeatRecord {
  std::mutex mutex;
  std::optional<std::string> fingerprint;
  core::TimePoint at{};
  std::uint32_t count = 0;
};

RepeatRecord& repeat_record() {
  static RepeatRecord* record = new RepeatRecord;  // never destroyed: panics may log at exit
  return *record;
}

// Rotation and the line writes of every thread go through this lock, so a line is never
// written to a file that is being renamed away.
std::mutex& file_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool is_crash_file(const std::string& name) { return name.starts_with("crashes.") && name.ends_with(".jsonl"); }

// The crash files of the folder; entries that cannot be read are skipped.
std::vector<fs::path> crash_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (core::is_valid_utf8(name) && is_crash_file(name)) out.push_back(it->path());
  }
  return out;
}

void rotate(const fs::path& dir) {
  const fs::path current = dir / kCurrent;
  const fs::path rotated = dir / fmt::format("crashes.{}.jsonl", core::to_stamp(core::now()));
  std::error_code ec;
  fs::rename(current, rotated, ec);
  if (ec) throw Error::with_cause(fmt::format("rotate {} -> {}", current.string(), rotated.string()), ec.message());
  std::vector<fs::path> old;
  for (auto& p : crash_files(dir))
    if (p.filename() != kCurrent) old.push_back(std::move(p));
  // Descending order puts the newest stamps first, so indexes from kKeepRotated on are the oldest:
  // of seven rotated files, the last two are removed.
  std::sort(old.begin(), old.end(), std::greater<>());
  for (std::size_t i = kKeepRotated; i < old.size(); ++i) {
    if (!fs::remove(old[i], ec) || ec)
      core::log::debug(core::log::targets::crashlog, "could not prune {}: {}", old[i].string(),
                       ec ? ec.message() : std::string("file vanished"));
  }
}

void write_line(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::from_errno(fmt::format("open crash log {}", file.string()), errno);
  struct stat before {};
  // The size before writing is where a partial line is cut back to; when fstat fails no truncation
  // is tried.
  const bool sized = ::fstat(fd, &before) == 0;
  std::size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried, and a short count continues from where it
      // stopped.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A line cut short (a full disk) would have the next entry glued onto it, and neither would
  // read back: take it out again. The caller's lock keeps other lines from landing meanwhile.
  if (err != 0 && sized && done > 0) (void)!::ftruncate(fd, before.st_size);
  ::close(fd);
  if (err != 0) throw Error::from_errno("write crash entry failed", err);
}

std::optional<std::string> forward_target(const char* name) {
  auto value = core::env_utf8(name);
  // An empty variable counts as unset, so no forwarder starts for it.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The time of a crash line or of a renderer report: an RFC 3339 string.
core::TimePoint decode_time(const core::RawValue& v) {
  const auto t = core::parse_rfc3339(core::decode<std::string>(v));
  if (!t) core::invalid_value(v, "an RFC 3339 date-time");
  return *t;
}

}  // namespace

nlohmann::ordered_json to_json(const CrashEntry& e) {
  // ordered_json keeps insertion order, so each line lists its fields as written here, with absent
  // optionals as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = e.kind;
  out["message"] = e.message;
  out["stack"] = core::or_null(e.stack);
  out["source"] = core::or_null(e.source);
  out["occurred_at"] = core::to_reply_time(e.occurred_at);
  out["app_version"] = core::or_null(e.app_version);
  out["platform"] = core::or_null(e.platform);
  out["arch"] = core::or_null(e.arch);
  out["device_id"] = core::or_null(e.device_id);
  out["repeated"] = e.repeated;
  return out;
}

std::optional<CrashEntry> parse_crash_line(std::string_view line) {
  using core::Record;
  static const Record<CrashEntry> spec =
      Record<CrashEntry>("CrashEntry")
          .field("kind", &CrashEntry::kind)
          .field("message", &CrashEntry::message)
          .field("stack", &CrashEntry::stack)
          .field("source", &CrashEntry::source)
          .add("occurred_at", [](const core::RawValue& v, CrashEntry& out) { out.occurred_at = decode_time(v); })
          .field("app_version", &CrashEntry::app_version)
          .field("platform", &CrashEntry::platform)
          .field("arch", &CrashEntry::arch)
          .field("device_id", &CrashEntry::device_id)
          .field("repeated", &CrashEntry::repeated, std::uint32_t{0});
  try {
    const auto raw = core::parse_raw(line);
    // JSON that is not an object, or any decode failure, gives none, so crash_list skips the line
    // rather than failing.
    if (!raw.is_object()) return std::nullopt;
    return spec.decode(raw);
  } catch (const core::DecodeError&) {
    return std::nullopt;
  }
}

std::string crash_fingerprint(const CrashEntry& e) {
  std::string_view first = e.message;
  if (const auto lf = first.find('\n'); lf != std::string_view::npos) {
    first = first.substr(0, lf);
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  // Only the trimmed first line of the message counts, without a trailing CR: kind "panic", no
  // source and message " boom \r\nat x" give "panic||boom".
  return fmt::format("{}|{}|{}", e.kind, e.source.value_or(""), core::trim_whitespace(first));
}

CrashEntry identified_crash_entry(const CrashIdentity& identity, std::string kind, std::string message,
                                  core::TimePoint occurred_at) {
  CrashEntry e;
  e.kind = std::move(kind);
  e.message = std::move(message);
  e.occurred_at = occurred_at;
  e.app_version = identity.app_version;
  e.platform = identity.platform;
  e.arch = identity.arch;
  e.device_id = identity.device_id;
  e.repeated = 1;
  return e;
}

CrashEntry renderer_crash_entry(const CrashLogArgs& args, const CrashIdentity& identity, core::TimePoint now) {
  // A missing kind becomes "renderer_error", a missing or all-white-space message a placeholder,
  // and a missing time the caller's now.
  CrashEntry e = identified_crash_entry(
      identity, args.kind.value_or("renderer_error"),
      args.message && !core::trim_whitespace(*args.message).empty() ? *args.message : "(empty renderer error message)",
      args.occurred_at.value_or(now));
  e.stack = args.stack;
  e.source = args.source;
  return e;
}

CrashEntry append_crash(CrashEntry entry, CrashForwards* forwards) {
  const fs::path dir = crash_dir();
  const fs::path current = dir / kCurrent;
  {
    std::lock_guard lock(file_mutex());
    std::error_code ec;
    const auto size = fs::file_size(current, ec);
    // A missing file gives an error code and skips rotation; a failed rotation is logged and the
    // entry still goes to the current file.
    if (!ec && size > kRotateAbove) {
      try {
        rotate(dir);
      } catch (const Error& e) {
        core::log::warn(core::log::targets::crashlog, "crash log rotation failed: {}", e.chain_text());
      }
    }
  }

  const std::string fingerprint = crash_fingerprint(entry);
  {
    auto& record = repeat_record();
    std::lock_guard lock(record.mutex);
    // A match within ten seconds of its latest occurrence is neither written nor forwarded; only
    // the count rises, capped at the uint32 maximum. Entries at 0 s, 6 s and 14 s give 1, 2 and 3,
    // since each repeat moves the window on; an earlier occurred_at gives a negative gap and
    // counts as a repeat too.
    if (record.fingerprint == fingerprint) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(entry.occurred_at - record.at).count();
      if (seconds < kRepeatWindowSeconds) {
        if (record.count < std::numeric_limits<std::uint32_t>::max()) ++record.count;
        record.at = entry.occurred_at;
        entry.repeated = record.count;
        return entry;
      }
    }
    // A caller's repeat count above zero is kept and becomes the record's count.
    if (entry.repeated == 0) entry.repeated = 1;
    record.fingerprint = fingerprint;
    record.at = entry.occurred_at;
    record.count = entry.repeated;
  }

  std::string line;
  try {
    // Serializing throws on text that is not valid UTF-8.
    line = to_json(entry).dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    throw Error("serialize crash entry failed");
  }
  {
    std::lock_guard lock(file_mutex());
    // Holding file_mutex keeps rotation from renaming the file mid-write and keeps write_line's
    // truncation from cutting another thread's line.
    write_line(current, line);
  }

  CrashForwards started;
  if (auto dsn = forward_target("MIRVAK_SENTRY_DSN"))
    started.start([dsn = std::move(*dsn), entry] { forward_crash_sentry(dsn, entry); });
  if (auto url = forward_target("MIRVAK_CRASH_URL"))
    started.start([url = std::move(*url), entry] { forward_crash_ingest(url, entry); });
  // Without a caller's CrashForwards the threads still run, each keeping the State alive itself.
  if (forwards != nullptr) *forwards = std::move(started);
  return entry;
}

fs::path crash_dir() { return store::logs_dir(); }

std::vector<CrashEntry> crash_list(std::uint64_t limit) {
  // A limit of 0 becomes 1, and anything above 500 becomes 500.
  limit = std::clamp<std::uint64_t>(limit, 1, 500);
  const fs::path dir = crash_dir();
  auto files = crash_files(dir);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const bool a_current = a.filename() == kCurrent, b_current = b.filename() == kCurrent;
    // The current file sorts first, then rotated files by descending name, which is newest stamp
    // first.
    if (a_current != b_current) return a_current;
    return a > b;
  });
  std::vector<CrashEntry> out;
  for (const auto& file : files) {
    if (out.size() >= limit) break;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      core::log::debug(core::log::targets::crashlog, "could not read {}: {}", file.string(),
                       std::error_code(errno, std::generic_category()).message());
      continue;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with('\r')) line.pop_back();
      if (core::is_valid_utf8(line)) lines.push_back(std::move(line));
    }
    // Reading in reverse yields the newest entries of each file first; the limit may stop partway
    // through a file.
    for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it)
      if (auto entry = parse_crash_line(*it)) out.push_back(std::move(*entry));
  }
  return out;
}

std::uint64_t crash_clear() {
  const auto files = crash_files(crash_dir());
  std::uint64_t deleted = 0;
  for (const auto& file : files) {
    std::error_code ec;
    // The current file is deleted too; a file already gone counts as not deleted and is logged.
    if (fs::remove(file, ec) && !ec)
      ++deleted;
    else
      core::log::warn(core::log::targets::crashlog, "could not delete {}: {}", file.string(),
                      ec ? ec.message() : std::string("file vanished"));
  }
  auto& record = repeat_record();
  std::lock_guard lock(record.mutex);
  // With the fingerprint forgotten, the next crash is written even when it matches the last one.
  record.fingerprint.reset();
  record.count = 0;
  return deleted;
}

}  // namespace mirvak::crash

namespace mirvak::core {

crash::CrashLogArgs Decoder<crash::CrashLogArgs>::decode(const RawValue& value) {
  using crash::CrashLogArgs;
  static const Record<CrashLogArgs> spec =
      Record<CrashLogArgs>("CrashLogArgs")
          .field("kind", &CrashLogArgs::kind)
          .field("message", &CrashLogArgs::message)
          .field("stack", &CrashLogArgs::stack)
          .field("source", &CrashLogArgs::source)
          .add(
              "occurredAt",
              [](const RawValue& v, CrashLogArgs& out) {
                // A null occurredAt leaves the time unset, which renderer_crash_entry replaces
                // with its now.
                if (v.is_null()) return out.occurred_at.reset();
                out.occurred_at = crash::decode_time(v);
              },
              [](CrashLogArgs& out) { out.occurred_at.reset(); });
  return spec.decode(value);
}

}  // namespace mirvak::core
