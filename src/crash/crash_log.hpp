#pragma once

// The register's own record of failures: renderer errors and native panics, one JSON line per
// entry in "crashes.jsonl" of the crash-log folder, the same failure within 10 seconds counted
// instead of written, the file rotated past 1 MiB with the five newest rotations kept.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_decode.hpp"
#include "core/time.hpp"

namespace mirvak::crash {

struct CrashEntry {
  std::string kind;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> source;
  core::TimePoint occurred_at{};
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
  std::optional<std::string> device_id;
  std::uint32_t repeated = 0;
};

// The fixed kind of every native panic entry.
inline constexpr std::string_view kNativePanicKind = "native_panic";

// The line form; `occurred_at` in the "Z" form.
nlohmann::ordered_json to_json(const CrashEntry& entry);
// One line read back; none when it is not a crash entry.
std::optional<CrashEntry> parse_crash_line(std::string_view line);

// "{kind}|{source}|{first message line, trimmed}".
std::string crash_fingerprint(const CrashEntry& entry);

// Who is reporting: written into every entry of this process.
struct CrashIdentity {
  std::string app_version;
  std::string platform;
  std::string arch;
  std::string device_id;
};

// A first occurrence of that kind and message, stamped with who reports it.
CrashEntry identified_crash_entry(const CrashIdentity& identity, std::string kind, std::string message,
                                  core::TimePoint occurred_at);

// What the renderer reports through crash_log.
struct CrashLogArgs {
  std::optional<std::string> kind;
  std::optional<std::string> message;
  std::optional<std::string> stack;
  std::optional<std::string> source;
  std::optional<core::TimePoint> occurred_at;
};

// The entry of a renderer report: defaults for a missing kind, a blank message and the time.
CrashEntry renderer_crash_entry(const CrashLogArgs& args, const CrashIdentity& identity, core::TimePoint now);

class CrashForwards;

// Writes the entry under the repeat rule (rotating first when the file is too big) and starts
// the forwarders of a written entry, handing them to `forwards` when given; answers the entry
// with its final `repeated`.
CrashEntry append_crash(CrashEntry entry, CrashForwards* forwards = nullptr);

// The crash-log folder, made when missing.
std::filesystem::path crash_dir();
// Newest first, at most `limit` (0 counts as 1, at most 500).
std::vector<CrashEntry> crash_list(std::uint64_t limit);
// Deletes every crash file and forgets the last entry; answers how many files went.
std::uint64_t crash_clear();

}  // namespace mirvak::crash

namespace mirvak::core {

// kind, message, stack, source, occurredAt (an RFC 3339 date-time): each none when absent or null.
template <>
struct Decoder<crash::CrashLogArgs> {
  static crash::CrashLogArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
