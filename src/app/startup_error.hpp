#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirvak::app {

// Logs "startup failure [{title}]: {message}", shows the error box and exits with 1.
[[noreturn]] void fatal_startup_error(const std::string& title, const std::string& message);

// The day's log file path, or "(log path unavailable)".
std::string log_path_text(const std::optional<std::filesystem::path>& log_path);

// The messages of the three fatal start-up errors; `reason` is the error chain.
std::string store_failure_message(const std::string& reason,
                                  const std::optional<std::filesystem::path>& log_path);
std::string device_id_failure_message(const std::string& reason);
std::string shell_failure_message(const std::string& reason);

inline constexpr const char* kStoreFailureTitle = "Local database initialisation failed";
inline constexpr const char* kDeviceIdFailureTitle = "Device ID bootstrap failed";
inline constexpr const char* kShellFailureTitle = "Desktop shell failed to start";

}  // namespace mirvak::app
