/*
 * Plugin support shared by the backends. PluginHost creates a window-state Tracker when that
 * plugin is registered and passes the window lifecycle hooks on to it. Free functions check and
 * expand the updater settings, build the page script for the shell and dialog plugins, filter the
 * addresses shell.open may pass on, and map the tray configuration. The AppHandle defaults open
 * addresses with xdg-open, restart by exec'ing this program's installed file, and log message
 * dialogs.
 */
#include "shell/plugins/host.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/spawn.hpp"
#include "core/text.hpp"
#include "shell/app_handle.hpp"
#include "shell/plugins/autostart.hpp"

namespace mirvak::shell::detail {

namespace log = core::log;
using core::Error;

// ---------------------------------------------------------------- host

PluginHost::PluginHost(const AppConfig& config, const std::vector<Plugin>& plugins) {
  // Only "window-state" gets runtime state here; other plugin names are ignored. When the name
  // repeats, the last entry wins. A Tracker that fails to build, for example with no configuration
  // folder, throws out of this constructor.
  for (const auto& p : plugins) {
    if (p.name == "window-state") window_state_ = std::make_unique<window_state::Tracker>(config, p);
  }
}

void PluginHost::before_window(WindowOptions& options) const {
  // Without the window-state plugin, the options pass through unchanged.
  if (window_state_) window_state_->apply(options);
}

void PluginHost::window_created(const std::shared_ptr<Window>& window) {
  if (window_state_) window_state_->track(window);
}

void PluginHost::before_exit(const std::vector<std::shared_ptr<Window>>& windows) {
  // exchange returns the previous flag, so every call after the first returns before saving.
  if (std::exchange(exited_, true)) return;
  if (window_state_) window_state_->save_all(windows);
}

// ---------------------------------------------------------------- updater

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so text produced by a replacement is never scanned
  // again. Example: replacing "a" with "aa" in "a" gives "aa" rather than looping.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

void check_updater_settings(const UpdaterConfig& u) {
  if (u.endpoints.empty()) throw Error("updater: no update endpoint is configured");
  for (const auto& e : u.endpoints)
    if (e.rfind("https://", 0) != 0) throw Error("updater: the endpoint `" + e + "` is not an https address");
  // The configured key is base64 of the whole minisign key file, so decoding happens twice: here
  // to get the file text, and again for its second line to get the key bytes.
  const auto decoded = core::base64_decode(u.pubkey);
  if (!decoded) throw Error("updater: the public key is not base64 text");
  const std::string& key_file = *decoded;
  // A minisign public key file: an untrusted comment line, then the key in base64 (42 bytes:
  // "Ed", an 8-byte key id and the 32-byte key).
  const auto nl = key_file.find('\n');
  if (key_file.rfind("untrusted comment:", 0) != 0 || nl == std::string::npos)
    throw Error("updater: the public key is not a minisign public key file");
  // Everything after the first newline is taken as the key line. Trailing CR and LF characters are
  // stripped so that a file ending in a newline still decodes.
  std::string key_line = key_file.substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  const auto key = core::base64_decode(key_line);
  if (!key || key->size() != 42 || key->rfind("Ed", 0) != 0)
    throw Error("updater: the public key is not a minisign public key file");
}

std::vector<std::string> updater_endpoints(const AppConfig& config) {
  std::vector<std::string> out;
#if defined(__x86_64__)
  // The architecture is fixed when the program is compiled; any other architecture gets "unknown".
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
  // The script's parts depend only on whether "shell" and "dialog" appear among the plugins.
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
  // The listener is registered for the capture phase, so it runs before the page's own click
  // handlers. It skips clicks already prevented and clicks not made with the primary button. It
  // then walks up to the nearest anchor and reroutes only "_blank" links to http, https, mailto or
  // tel addresses.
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
  // The replacement alert does not wait for the message box; it returns as soon as the call is
  // sent.
  if (dialog)
    s += "window.alert = function (message) {\n"
         "  call('dialog.message', { message: message === undefined ? '' : String(message) })\n"
         "    .catch(function (e) { console.error(e); });\n"
         "};\n"
         // The prompt is never granted, and a page reads any object (a Promise too) as yes:
         // a prompt that cannot ask answers no, at once.
         "window.confirm = function (message) {\n"
         "  call('dialog.confirm', { message: message === undefined ? '' : String(message) })\n"
         "    .catch(function (e) { console.error(e); });\n"
         "  return false;\n"
         "};\n";
  // The enclosing function keeps call private to the script.
  s += "})();\n";
  return s;
}

bool openable_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) { return core::ascii_istarts_with(url, prefix); };
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return (starts("http://") && url.size() > 7) || (starts("https://") && url.size() > 8) ||
         (starts("mailto:") && url.size() > 7) || (starts("tel:") && url.size() > 4);
}

// ---------------------------------------------------------------- configured tray

TrayOptions configured_tray_options(const TrayConfig& tray) {
  TrayOptions t;
  // A configuration without an id gets "main".
  t.id = tray.id.empty() ? "main" : tray.id;
  t.tooltip = tray.tooltip;
  t.menu_on_left_click = tray.menu_on_left_click;
  t.icon = tray.image;
  return t;
}

}  // namespace mirvak::shell::detail

namespace mirvak::shell {

// ---------------------------------------------------------------- AppHandle defaults

void AppHandle::open_with_desktop(const std::string& url) { core::spawn_detached("xdg-open", {url}); }

// Replaces the running image with the installed file, which after an upgrade is the new program,
// and passes on this process's arguments. When no arguments are known, the program path alone
// becomes argv[0].
void AppHandle::restart() {
  const auto program = current_executable();
  auto args = core::process_arguments();
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Log and stdio buffers are flushed first, because exec drops anything still buffered.
  if (auto* l = core::log::logger()) l->flush();
  std::fflush(nullptr);
  // Our descriptors (the instance lock, sockets, the store) must not outlive this image.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // execv returns only when it fails, so reaching this line always throws, with the errno it set.
  throw core::Error::from_errno("cannot restart " + program.string(), errno);
}

// Only logged. The ": " separator appears only with a title: title "Save" and message "Done" log
// "message: Save: Done".
void AppHandle::show_message(const MessageDialog& dialog) {
  // Backends with a window system show a box; this one has only the log.
  core::log::info(core::log::targets::shell, "message: {}{}{}", dialog.title, dialog.title.empty() ? "" : ": ",
                  dialog.message);
}

}  // namespace mirvak::shell
