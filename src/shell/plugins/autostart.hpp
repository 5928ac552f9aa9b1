#pragma once

// Start at login on a freedesktop session: an autostart entry in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart) named after the application identifier, whose Exec line starts
// this program with the plugin's launch arguments.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace mirvak::shell {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string app_name, std::string identifier, std::filesystem::path program,
               std::vector<std::string> args);

  // Throws Error when there is no configuration folder.
  std::filesystem::path entry_path() const;
  // The entry as written by enable().
  std::string entry_text() const;

  // The entry exists and does not hide itself (Hidden=true is how a desktop turns one off).
  bool is_enabled() const override;
  // Written whole to a temporary file, then renamed over the entry.
  void enable() override;
  // An absent entry is no error.
  void disable() override;

 private:
  std::string app_name_;
  std::string identifier_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// One argument of an Exec line: quoted where the desktop-entry rules ask for it, with "%"
// doubled so that it is never read as a field code.
std::string desktop_exec_argument(std::string_view arg);
// A value as a desktop-entry string: backslash, newline, tab and CR escaped.
std::string desktop_entry_value(std::string_view value);

// This program's own file (/proc/self/exe).
std::filesystem::path current_executable();

}  // namespace mirvak::shell
