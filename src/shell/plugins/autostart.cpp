/*
 * Manages a login autostart entry written as a freedesktop key file. entry_text builds the Exec
 * line in two steps: desktop_exec_argument quotes each argument, then desktop_entry_value
 * string-escapes the whole line. enable() writes the text atomically. read_entry parses the file
 * back for is_enabled and starts_at_login. For starts_at_login, desktop_exec_program reverses both
 * escapings and program_runs checks that the resulting program is executable. The program path is
 * resolved lazily through a callable; AppHandle::autostart supplies current_executable, which
 * follows /proc/self/exe and copes with an image replaced on disk.
 */
#include "shell/plugins/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "shell/app_handle.hpp"

namespace mirvak::shell {

namespace fs = std::filesystem;
using core::Error;

namespace {

// An empty argument must be quoted or it would vanish from the Exec line. Any blank, quote,
// backslash or shell-reserved character also forces quotes. Example: "a b" gives true, "abc" gives
// false.
bool needs_quotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (char c : arg)
    switch (c) {
      case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<':
      case '~': case '|': case '&': case ';': case '$': case '*': case '?': case '#':
      case '(': case ')': case '`':
        return true;
      default:
        break;
    }
  return false;
}

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  std::string out;
  const bool quote = needs_quotes(arg);
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// This escaping is applied on top of the Exec quoting. So a backslash that desktop_exec_argument
// added, as in \", is written to the file as \\".
std::string desktop_entry_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The string escapes of a key file undone: the inverse of desktop_entry_value, plus "\s".
std::string entry_value_text(std::string_view value) {
  // A backslash at the very end is kept as is. An unknown escape such as "\x" keeps both
  // characters.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += value[i];
    }
  }
  return out;
}

}  // namespace

// Undoes the string escapes first, then the Exec quoting. A quoted program ends at the first
// unescaped quote; a bare program ends at the first blank. Example: the value "/opt/my app/run" -x
// gives /opt/my app/run.
std::optional<std::string> desktop_exec_program(std::string_view value) {
  const std::string exec = entry_value_text(value);
  std::size_t i = exec.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string program;
  if (exec[i] == '"') {
    // Reaching the end of the text before a closing quote gives none, not a partial path.
    for (++i;; ++i) {
      if (i == exec.size()) return std::nullopt;
      const char c = exec[i];
      if (c == '"') break;
      // Only the four characters that desktop_exec_argument escapes are unescaped. A backslash
      // before any other character stays literal.
      const bool escaped =
          c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos;
      program += escaped ? exec[++i] : c;
    }
  } else {
    // When no blank follows, find_first_of gives npos. npos - i is still larger than the rest of
    // the string, so substr takes everything up to the end.
    program = exec.substr(i, exec.find_first_of(" \t", i) - i);
  }
  std::string out;
  // "%%" collapses to "%", reversing the doubling in desktop_exec_argument. A single "%" is kept
  // as it is.
  for (std::size_t k = 0; k < program.size(); ++k) {
    out += program[k];
    if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
  }
  // Example: a value of "" yields an empty program, which is answered as none.
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// The kernel appends this suffix to the target of the /proc/self/exe link once the file it named
// has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  // Passes only for a regular file this process may execute. A directory with execute permission
  // fails the S_ISREG test.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  // Compares files by device and inode, so two different paths to the same file compare equal.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A bare name is looked up in $PATH, as the session that starts the entry does.
bool program_runs(const std::string& program) {
  // Any "/" makes the text a path, which is checked directly. A relative path is resolved against
  // the current directory.
  if (program.find('/') != std::string::npos) return is_executable_file(program);
  // When PATH is unset, a fixed default list of folders is searched instead.
  const std::string path = core::env_raw("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty PATH segments, as in "a::b", are skipped.
    if (!dir.empty() && is_executable_file(fs::path(dir) / program)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// "Key=value" (blanks allowed around "="): the value when the line sets `key`.
std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
  // The key must start the line. Example: "Exec = /bin/x" gives "/bin/x". "ExecX=..." gives none,
  // because after "Exec" the first non-blank character is "X", not "=".
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  const std::size_t eq = line.find_first_not_of(' ');
  if (eq == std::string_view::npos || line[eq] != '=') return std::nullopt;
  line.remove_prefix(eq + 1);
  const std::size_t start = line.find_first_not_of(' ');
  // "Key=" with nothing after it gives an empty value, not none.
  return start == std::string_view::npos ? std::string_view{} : line.substr(start);
}

}  // namespace

// The link is kept when it has no " (deleted)" suffix. It is also kept when it still opens the
// same inode as the running image, which covers a path whose real name ends in that text.
fs::path installed_program(const fs::path& link, const fs::path& image) {
  const std::string& text = link.native();
  if (!text.ends_with(kDeleted) || same_file(link, image)) return link;
  // A package upgrade renames the new file over the running one; the entry must name the
  // path, which now holds the new program, not the unlinked old image.
  const fs::path bare = text.substr(0, text.size() - kDeleted.size());
  if (is_executable_file(bare)) return bare;
  // There is no executable at the bare path, and an entry naming it would start nothing.
  throw Error("this program's file " + bare.string() + " was removed and no program took its place");
}

fs::path current_executable() {
  // This path both names the link to read and opens the running image, which same_file compares
  // against.
  const fs::path image = "/proc/self/exe";
  std::error_code ec;
  fs::path p = fs::read_symlink(image, ec);
  // A link that cannot be read is thrown as an error, with the system message as its cause.
  if (ec) throw Error::with_cause("cannot find this program's file", ec.message());
  return installed_program(p, image);
}

// Wraps the fixed path in a callable, so both constructors share one way of holding the program.
XdgAutostart::XdgAutostart(std::string app_name, std::string identifier, fs::path program,
                           std::vector<std::string> args)
    : XdgAutostart(std::move(app_name), std::move(identifier), [p = std::move(program)] { return p; },
                   std::move(args)) {}

XdgAutostart::XdgAutostart(std::string app_name, std::string identifier, std::function<fs::path()> program,
                           std::vector<std::string> args)
    : app_name_(std::move(app_name)),
      identifier_(std::move(identifier)),
      program_(std::move(program)),
      args_(std::move(args)) {}

// Throws before any file is read or written in two cases: when there is no configuration folder,
// and when the identifier is empty or contains "/". Such an identifier would name no file or a
// file outside the autostart folder.
fs::path XdgAutostart::entry_path() const {
  auto dir = core::config_dir();
  if (!dir) throw Error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  if (identifier_.empty() || identifier_.find('/') != std::string::npos)
    throw Error("the application identifier `" + identifier_ + "` cannot name an autostart entry");
  return *dir / "autostart" / (identifier_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  // The program is resolved on every call, so an error from the program callable surfaces here and
  // therefore from enable(). Each argument is Exec-quoted, then the whole line is string-escaped.
  std::string exec = desktop_exec_argument(program_().string());
  for (const auto& a : args_) exec += " " + desktop_exec_argument(a);
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + desktop_entry_value(app_name_) + "\n";
  text += "Exec=" + desktop_entry_value(exec) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Collects only what the main group says. exec stays none when that group has no Exec key.
struct XdgAutostart::Entry {
  bool switched_off = false;
  std::optional<std::string> exec;  // the raw value
};

std::optional<XdgAutostart::Entry> XdgAutostart::read_entry() const {
  const fs::path path = entry_path();
  std::error_code ec;
  // With an error_code, a missing file is not an error; it yields a status that is not a regular
  // file, and read_entry answers none. Other failures, such as a denied permission, throw.
  const auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Error::with_cause("cannot read the autostart entry " + path.string(), ec.message());
  // A directory or any other non-regular file at the entry path counts as no entry.
  if (!fs::is_regular_file(status)) return std::nullopt;
  std::ifstream in(path);
  if (!in) throw Error::from_errno("cannot read the autostart entry " + path.string(), errno);
  Entry entry;
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      // Only keys in "[Desktop Entry]" count. Lines in later groups are skipped until that group
      // header appears again.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    // Either key switches the entry off. Once set, switched_off stays true whatever later lines
    // say.
    if (key_value(line, "Hidden") == "true" || key_value(line, "X-GNOME-Autostart-enabled") == "false")
      entry.switched_off = true;
    // When Exec appears more than once, the last one wins.
    if (auto v = key_value(line, "Exec")) entry.exec = std::string(*v);
  }
  return entry;
}

bool XdgAutostart::is_enabled() const {
  const auto entry = read_entry();
  // An existing entry that has no Exec line still counts as enabled.
  return entry && !entry->switched_off;
}

bool XdgAutostart::starts_at_login() const {
  const auto entry = read_entry();
  // Unlike is_enabled, an entry without Exec, or whose program cannot be parsed or found, does not
  // count as starting.
  if (!entry || entry->switched_off || !entry->exec) return false;
  const auto program = desktop_exec_program(*entry->exec);
  return program && program_runs(*program);
}

void XdgAutostart::enable() {
  const fs::path path = entry_path();
  const std::string text = entry_text();  // may fail: before any file is touched
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::with_cause("cannot create the autostart folder " + path.parent_path().string(), ec.message());
  // The process id in the temporary name keeps concurrent writers apart. The rename within the
  // same folder replaces the entry in one step, so a reader sees either the old text or the new
  // text, never a partial one.
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      // errno is saved first, because the remove call that follows may change it.
      const int err = errno;
      fs::remove(tmp, ec);
      throw Error::from_errno("cannot write the autostart entry " + path.string(), err);
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw Error::with_cause("cannot write the autostart entry " + path.string(), ec.message());
  }
}

// Turns the entry off by deleting the file, not by writing Hidden=true.
void XdgAutostart::disable() {
  const fs::path path = entry_path();
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Error::with_cause("cannot remove the autostart entry " + path.string(), ec.message());
}

// A missing plugin throws. Non-string "args" entries are skipped. current_executable is passed
// uncalled, so the program is only looked up when entry_text runs.
std::shared_ptr<Autostart> AppHandle::autostart() const {
  const Plugin* p = plugin("autostart");
  if (!p) throw Error("the autostart plugin is not registered");
  std::vector<std::string> args;
  if (auto it = p->settings.find("args"); it != p->settings.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) args.push_back(a.get<std::string>());
  return std::make_shared<XdgAutostart>(config().product_name, config().identifier,
                                        std::function<fs::path()>(&current_executable), std::move(args));
}

}  // namespace mirvak::shell
