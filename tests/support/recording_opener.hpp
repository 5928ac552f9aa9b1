#pragma once

// A stand-in for the desktop's opener (xdg-open) that records how it was started.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace mirvak::test {

// Writes an executable `bin`/xdg-open that, once run, leaves in `out` its argument count and
// first argument ("1\n/path") and in `out`.fds the listing of its open descriptors.
inline void write_recording_opener(const std::filesystem::path& bin, const std::filesystem::path& out) {
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open", std::ios::binary)
      << "#!/bin/sh\n"
         "out='" + out.string() + "'\n"
         "ls -l /proc/$$/fd > \"$out.fds\" 2>&1\n"
         "{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > \"$out.tmp\"\n"
         "mv \"$out.tmp\" \"$out\"\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

// The contents of `file` once it exists; none when it has not appeared within `timeout`.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& file,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace mirvak::test
