#pragma once

// Start at login on a freedesktop session: an autostart entry in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart) named after the application identifier, whose Exec line starts
// this program with the plugin's launch arguments.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/autostart.hpp"

namespace mirvak::shell {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string app_name, std::string identifier, std::filesystem::path program,
               std::vector<std::string> args);
  // The program is asked for only when an entry is written, so that a program that cannot
  // be found fails enable() alone.
  XdgAutostart(std::string app_name, std::string identifier, std::function<std::filesystem::path()> program,
               std::vector<std::string> args);

  // Throws Error when there is no configuration folder.
  std::filesystem::path entry_path() const;
  // The entry as written by enable().
  std::string entry_text() const;

  // The entry exists and does not hide itself (Hidden=true is how a desktop turns one off).
  bool is_enabled() const override;
  // is_enabled, and the entry's Exec program is an executable file (looked up in $PATH when
  // it is a bare name).
  bool starts_at_login() const override;
  // Written whole to a temporary file, then renamed over the entry.
  void enable() override;
  // An absent entry is no error.
  void disable() override;

 private:
  struct Entry;
  std::optional<Entry> read_entry() const;

  std::string app_name_;
  std::string identifier_;
  std::function<std::filesystem::path()> program_;
  std::vector<std::string> args_;
};

// One argument of an Exec line: quoted where the desktop-entry rules ask for it, with "%"
// doubled so that it is never read as a field code.
std::string desktop_exec_argument(std::string_view arg);
// A value as a desktop-entry string: backslash, newline, tab and CR escaped.
std::string desktop_entry_value(std::string_view value);
// The program of an Exec value as it stands in the file: the string escapes undone, then the
// first argument unquoted with "%%" read as "%". None when there is no program or a quote is
// left open.
std::optional<std::string> desktop_exec_program(std::string_view value);

// The path this program was installed at, given what /proc/self/exe reads (`link`) and a path
// that opens the running image (`image`). Once a file has been renamed over the running one the
// link reads "<path> (deleted)": the bare path is answered when an executable file is there.
// Throws Error when nothing runnable is left at that path.
std::filesystem::path installed_program(const std::filesystem::path& link, const std::filesystem::path& image);
// installed_program of /proc/self/exe.
std::filesystem::path current_executable();

}  // namespace mirvak::shell
