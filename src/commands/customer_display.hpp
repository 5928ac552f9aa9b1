#pragma once

// The customer display: a second web-view window, labelled "customer-display", showing the
// renderer's display page full screen on a monitor of its own. Its address comes from the
// origin of the page the main window shows at the time of the call.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_decode.hpp"
#include "shell/app_handle.hpp"

namespace mirvak::commands {

inline constexpr std::string_view kDisplayLabel = "customer-display";
inline constexpr std::string_view kDisplayTitle = "Mirvak POS — Customer Display";

struct OpenDisplayArgs {
  std::optional<std::string> path;
  std::optional<std::string> monitor_name;
  bool fullscreen = true;
};

struct MonitorInfo {
  std::optional<std::string> name;
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool is_primary_guess = false;  // at (0, 0)
};
MonitorInfo monitor_info(const shell::Monitor& monitor);
// name, width, height, x, y, is_primary_guess.
nlohmann::ordered_json to_json(const MonitorInfo& info);

// By exact name, or else the first monitor away from (0, 0), or else the first. Throws
// core::Error "monitor '{}' not found" or "no monitors available".
shell::Monitor pick_monitor(const std::vector<shell::Monitor>& monitors, const std::optional<std::string>& name);

// A path beginning with "http" as it stands; otherwise the path on the origin of `current`.
std::string customer_display_url(std::string_view current, const std::optional<std::string>& path);

// Opens the window on the chosen monitor, or only shows and focuses the one that is open. The
// address is opened with every byte that a URL cannot hold (a space, a non-ASCII letter, "|")
// percent-encoded; escapes already in it stay as they are.
// Throws core::Error: "main window missing — cannot place customer display", the monitor
// choice's errors, "invalid customer display URL {}: {}", or the window system's message.
void display_open(shell::AppHandle& app, const OpenDisplayArgs& args);
// The display's own page is answered before its window goes, which is only once its web
// process has had the time to take the answer: a close asked on the next turn of the loop was
// seen to end the page first.
inline constexpr std::chrono::milliseconds kSelfCloseGrace{200};

// Asks the window to close; nothing when there is none. Asked by the display's own page
// (`caller` is the calling window's label), the close follows the answer after the grace, and
// its failure is no one's to hear.
void display_close(shell::AppHandle& app, std::string_view caller);
bool display_is_open(const shell::AppHandle& app);
// Throws "main window missing — cannot read monitor list" or the window system's message.
std::vector<MonitorInfo> display_list_monitors(shell::AppHandle& app);

}  // namespace mirvak::commands

namespace mirvak::core {
template <>
struct Decoder<commands::OpenDisplayArgs> {
  static commands::OpenDisplayArgs decode(const RawValue& value);
};
}  // namespace mirvak::core
