#include "shell/plugins/host.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "shell/plugins/autostart.hpp"

extern char** environ;

namespace mirvak::shell::detail {

namespace log = core::log;
using core::Error;

// ---------------------------------------------------------------- host

PluginHost::PluginHost(const AppConfig& config, const std::vector<Plugin>& plugins) {
  for (const auto& p : plugins) {
    if (p.name == "window-state") window_state_ = std::make_unique<window_state::Tracker>(config, p);
  }
}

void PluginHost::before_window(WindowOptions& options) const {
  if (window_state_) window_state_->apply(options);
}

void PluginHost::window_created(const std::shared_ptr<Window>& window) {
  if (window_state_) window_state_->track(window);
}

void PluginHost::before_exit(const std::vector<std::shared_ptr<Window>>& windows) {
  if (std::exchange(exited_, true)) return;
  if (window_state_) window_state_->save_all(windows);
}

// ---------------------------------------------------------------- updater

namespace {

bool base64_decode(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.empty() || text.size() % 4 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

void check_updater_settings(const UpdaterConfig& u) {
  if (u.endpoints.empty()) throw Error("updater: no update endpoint is configured");
  for (const auto& e : u.endpoints)
    if (e.rfind("https://", 0) != 0) throw Error("updater: the endpoint `" + e + "` is not an https address");
  std::string key_file;
  if (!base64_decode(u.pubkey, key_file)) throw Error("updater: the public key is not base64 text");
  // A minisign public key file: an untrusted comment line, then the key in base64 (42 bytes:
  // "Ed", an 8-byte key id and the 32-byte key).
  const auto nl = key_file.find('\n');
  if (key_file.rfind("untrusted comment:", 0) != 0 || nl == std::string::npos)
    throw Error("updater: the public key is not a minisign public key file");
  std::string key_line = key_file.substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  std::string key;
  if (!base64_decode(key_line, key) || key.size() != 42 || key.rfind("Ed", 0) != 0)
    throw Error("updater: the public key is not a minisign public key file");
}

std::vector<std::string> updater_endpoints(const AppConfig& config) {
  std::vector<std::string> out;
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#else
  constexpr const char* arch = "unknown";
#endif
  for (const auto& e : config.updater.endpoints) {
    std::string url = replace_all(e, "{{target}}", "linux");
    url = replace_all(std::move(url), "{{arch}}", arch);
    out.push_back(replace_all(std::move(url), "{{current_version}}", config.version));
  }
  return out;
}

// ---------------------------------------------------------------- page script

std::string plugin_page_script(const std::vector<Plugin>& plugins) {
  bool opener = false, dialog = false;
  for (const auto& p : plugins) {
    opener = opener || p.name == "shell";
    dialog = dialog || p.name == "dialog";
  }
  if (!opener && !dialog) return {};
  std::string s = "(function () {\n'use strict';\n"
                  "function call(name, args) {\n"
                  "  if (!window.__shell || typeof window.__shell.invoke !== 'function')\n"
                  "    return Promise.reject(new Error('the page bridge is not available'));\n"
                  "  return window.__shell.invoke(name, args);\n"
                  "}\n";
  if (opener)
    s += "document.addEventListener('click', function (event) {\n"
         "  if (event.defaultPrevented || event.button !== 0) return;\n"
         "  var node = event.target;\n"
         "  while (node && !(node.tagName && node.tagName.toUpperCase() === 'A')) node = node.parentNode;\n"
         "  if (!node || !node.href || node.target !== '_blank') return;\n"
         "  var href = String(node.href);\n"
         "  if (!/^(https?:\\/\\/|mailto:|tel:)/i.test(href)) return;\n"
         "  event.preventDefault();\n"
         "  call('shell.open', { path: href }).catch(function (e) { console.error(e); });\n"
         "}, true);\n";
  if (dialog)
    s += "window.alert = function (message) {\n"
         "  call('dialog.message', { message: message === undefined ? '' : String(message) })\n"
         "    .catch(function (e) { console.error(e); });\n"
         "};\n"
         "window.confirm = function (message) {\n"
         "  return call('dialog.confirm', { message: message === undefined ? '' : String(message) });\n"
         "};\n";
  s += "})();\n";
  return s;
}

bool openable_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return (starts("http://") && url.size() > 7) || (starts("https://") && url.size() > 8) ||
         (starts("mailto:") && url.size() > 7) || (starts("tel:") && url.size() > 4);
}

// ---------------------------------------------------------------- spawning

namespace {
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};
}  // namespace

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto check = [&](int rc) {
    if (rc != 0) throw Error::from_errno("cannot start " + program, rc);
  };
  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions));
  setup.have_actions = true;
  check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
  check(posix_spawnattr_init(&setup.attr));
  setup.have_attr = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&setup.attr, &none));
  check(posix_spawnattr_setsigdefault(&setup.attr, &all));
  check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<std::string> owned;
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  check(posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ));
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The program runs, which is what was asked; it stays a zombie until we exit.
  }
}

}  // namespace mirvak::shell::detail

namespace mirvak::shell {

// ---------------------------------------------------------------- AppHandle defaults

void AppHandle::open_with_desktop(const std::string& url) { detail::spawn_detached("xdg-open", {url}); }

void AppHandle::restart() {
  const auto program = current_executable();
  auto args = current_process_args();
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (auto* l = core::log::logger()) l->flush();
  std::fflush(nullptr);
  // Our descriptors (the instance lock, sockets, the store) must not outlive this image.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  throw core::Error::from_errno("cannot restart " + program.string(), errno);
}

void AppHandle::show_message(const MessageDialog& dialog) {
  // Backends with a window system show a box; this one has only the log.
  core::log::info(core::log::targets::shell, "message: {}{}{}", dialog.title, dialog.title.empty() ? "" : ": ",
                  dialog.message);
}

}  // namespace mirvak::shell
