#include "shell/plugins/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/paths.hpp"

namespace mirvak::shell {

namespace fs = std::filesystem;
using core::Error;

namespace {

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

fs::path current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error::with_cause("cannot find this program's file", ec.message());
  return p;
}

XdgAutostart::XdgAutostart(std::string app_name, std::string identifier, fs::path program,
                           std::vector<std::string> args)
    : app_name_(std::move(app_name)),
      identifier_(std::move(identifier)),
      program_(std::move(program)),
      args_(std::move(args)) {}

fs::path XdgAutostart::entry_path() const {
  auto dir = core::config_dir();
  if (!dir) throw Error("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  if (identifier_.empty() || identifier_.find('/') != std::string::npos)
    throw Error("the application identifier `" + identifier_ + "` cannot name an autostart entry");
  return *dir / "autostart" / (identifier_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  std::string exec = desktop_exec_argument(program_.string());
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

bool XdgAutostart::is_enabled() const {
  const fs::path path = entry_path();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Error::with_cause("cannot read the autostart entry " + path.string(), ec.message());
  if (!fs::is_regular_file(status)) return false;
  std::ifstream in(path);
  if (!in) throw Error::from_errno("cannot read the autostart entry " + path.string(), errno);
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_main_group && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) return false;
  }
  return true;
}

void XdgAutostart::enable() {
  const fs::path path = entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::with_cause("cannot create the autostart folder " + path.parent_path().string(), ec.message());
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << entry_text();
    out.flush();
    if (!out) {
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

void XdgAutostart::disable() {
  const fs::path path = entry_path();
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Error::with_cause("cannot remove the autostart entry " + path.string(), ec.message());
}

std::shared_ptr<Autostart> AppHandle::autostart() const {
  const Plugin* p = plugin("autostart");
  if (!p) throw Error("the autostart plugin is not registered");
  std::vector<std::string> args;
  if (auto it = p->settings.find("args"); it != p->settings.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) args.push_back(a.get<std::string>());
  return std::make_shared<XdgAutostart>(config().product_name, config().identifier, current_executable(),
                                        std::move(args));
}

}  // namespace mirvak::shell
