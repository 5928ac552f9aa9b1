/*
 * Ends start-up on a fatal error and composes the texts for the three fatal cases.
 * fatal_startup_error logs, flushes the logger, shows the error box and exits with status 1. The
 * message builders only join the reason with build settings such as the support address.
 */
#include "app/startup_error.hpp"

#include <cstdlib>

#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "shell/error_box.hpp"

namespace mirvak::app {
namespace build = core::build;

void fatal_startup_error(const std::string& title, const std::string& message) {
  // When the log level filter is Off, the log call is skipped entirely.
  if (core::log::max_level() != core::log::LevelFilter::Off) {
    core::log::error(core::log::targets::startup_error, "startup failure [{}]: {}", title, message);
  }
  // Flushed before the box is shown and before std::exit, so the entry reaches the log even if the
  // process never returns from the box.
  if (auto* logger = core::log::logger()) logger->flush();
  shell::show_error_box(title, message);
  std::exit(1);
}

std::string log_path_text(const std::optional<std::filesystem::path>& log_path) {
  // An empty optional means no file logger was set up, so the message shows this placeholder in
  // place of a path.
  return log_path ? log_path->string() : std::string("(log path unavailable)");
}

std::string store_failure_message(const std::string& reason,
                                  const std::optional<std::filesystem::path>& log_path) {
  return "Mirvak POS can't start because the local database couldn't be opened.\n\nReason: " +
         reason +
         "\n\nThis usually means the ~/.local/share/Mirvak POS folder is missing write access, or "
         "the disk is full. Contact support at " +
         std::string(build::support_email) + " and include the log file at:\n" +
         log_path_text(log_path);
}

std::string device_id_failure_message(const std::string& reason) {
  return "Mirvak POS can't start because the per-install device ID couldn't be generated.\n\n"
         "Reason: " +
         reason + "\n\nContact support at " + std::string(build::support_email) + ".";
}

std::string shell_failure_message(const std::string& reason) {
  return "Mirvak POS couldn't start the desktop window.\n\nReason: " + reason +
         "\n\nOn Linux this usually means the WebKitGTK runtime (" +
         std::string(shell::web_view_runtime_package()) +
         ") is missing or no display is available. Download it from:\n" +
         std::string(build::runtime_hint_url) +
         "\n\nIf this happens on a fresh install, contact support at " +
         std::string(build::support_email) + ".";
}

}  // namespace mirvak::app
