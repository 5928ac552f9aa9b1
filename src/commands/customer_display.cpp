#include "commands/customer_display.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/gen_delim_chars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/json_reply.hpp"
#include "core/log.hpp"

namespace mirvak::commands {

using core::Error;

MonitorInfo monitor_info(const shell::Monitor& m) {
  return {m.name, m.size.width, m.size.height, m.position.x, m.position.y, m.position.x == 0 && m.position.y == 0};
}

nlohmann::ordered_json to_json(const MonitorInfo& info) {
  nlohmann::ordered_json j;
  j["name"] = core::or_null(info.name);
  j["width"] = info.width;
  j["height"] = info.height;
  j["x"] = info.x;
  j["y"] = info.y;
  j["is_primary_guess"] = info.is_primary_guess;
  return j;
}

shell::Monitor pick_monitor(const std::vector<shell::Monitor>& monitors, const std::optional<std::string>& name) {
  if (name) {
    for (const auto& m : monitors)
      if (m.name && *m.name == *name) return m;
    throw Error(fmt::format("monitor '{}' not found", *name));
  }
  if (monitors.empty()) throw Error("no monitors available");
  for (const auto& m : monitors)
    if (m.position.x != 0 || m.position.y != 0) return m;
  return monitors.front();
}

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Not shell::origin_of: an address that does not parse stands as its own origin here, and a
// host keeps its case.
std::string display_origin(std::string_view current) {
  const std::string_view text = without_trailing_slashes(current);
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::string(text);
  const auto& u = *parsed;
  const std::string_view host = u.has_authority() ? std::string_view(u.encoded_host()) : std::string_view();
  std::string origin = fmt::format("{}://{}", std::string_view(u.scheme()), host);
  if (u.has_port() && !u.port().empty() && default_port(u.scheme()) != u.port_number())
    origin += fmt::format(":{}", std::string_view(u.port()));
  return std::string(without_trailing_slashes(origin));
}

}  // namespace

std::string customer_display_url(std::string_view current, const std::optional<std::string>& path) {
  if (path && path->starts_with("http")) return *path;
  const std::string origin = display_origin(current);
  if (!path) return origin + "/customer-display";
  if (path->starts_with('/')) return origin + *path;
  return origin + "/" + *path;
}

namespace {

// Every byte that no part of a URL holds as it stands (a space, a non-ASCII letter, "|") as
// its escape. "%" stays, so escapes already there are not escaped again.
std::string escaped_address(std::string_view address) {
  namespace urls = boost::urls;
  static constexpr auto kept =
      urls::unreserved_chars + urls::gen_delim_chars + urls::sub_delim_chars + urls::grammar::lut_chars('%');
  return urls::encode(address, kept);
}

std::shared_ptr<shell::Window> main_window(shell::AppHandle& app, std::string_view missing) {
  auto w = app.window("main");
  if (!w) throw Error(std::string(missing));
  return w;
}

// Placing and bringing forward the window is best effort: the window is there either way.
template <typename F>
void best_effort(std::string_view step, F&& op) {
  core::log::ignoring_errors(core::log::targets::peripherals, step, std::forward<F>(op));
}

}  // namespace

void display_open(shell::AppHandle& app, const OpenDisplayArgs& args) {
  if (auto open = app.window(kDisplayLabel)) {
    best_effort("show the customer display", [&] { open->show(); });
    best_effort("focus the customer display", [&] { open->set_focus(); });
    return;
  }
  auto main = main_window(app, "main window missing — cannot place customer display");
  const auto monitor = pick_monitor(main->available_monitors(), args.monitor_name);
  const std::string address = customer_display_url(main->url(), args.path);
  const std::string escaped = escaped_address(address);
  if (const auto parsed = boost::urls::parse_uri(escaped); !parsed)
    throw Error(fmt::format("invalid customer display URL {}: {}", address, parsed.error().message()));

  shell::WindowOptions o;
  o.label = std::string(kDisplayLabel);
  o.url = escaped;
  o.title = std::string(kDisplayTitle);
  o.resizable = true;
  o.decorations = !args.fullscreen;
  // Each opening is as its request asks, not as the window was when it last closed.
  o.restore_modes = false;
  o.position = shell::LogicalPosition{static_cast<double>(monitor.position.x), static_cast<double>(monitor.position.y)};
  o.width = monitor.size.width;
  o.height = monitor.size.height;
  auto w = app.create_window(o);
  // The logical numbers above are off by the scale factor on a scaled monitor; these are exact.
  best_effort("place the customer display", [&] { w->set_position(monitor.position); });
  best_effort("size the customer display", [&] { w->set_size(monitor.size); });
  if (args.fullscreen) best_effort("make the customer display full screen", [&] { w->set_fullscreen(true); });
}

namespace {

// Asks the window to close once the grace has passed, unless it or the application has gone.
void close_after_grace(shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
  try {
    std::thread([app = app.weak_from_this(), weak = std::weak_ptr<shell::Window>(window)] {
      std::this_thread::sleep_for(kSelfCloseGrace);
      if (auto a = app.lock())
        a->run_on_main_thread([weak] {
          if (auto w = weak.lock()) best_effort("close the customer display", [&] { w->close(); });
        });
    }).detach();
  } catch (const std::system_error&) {
    window->close();  // no thread to wait on: at once rather than never
  }
}

}  // namespace

void display_close(shell::AppHandle& app, std::string_view caller) {
  auto w = app.window(kDisplayLabel);
  if (!w) return;
  if (caller == kDisplayLabel)
    close_after_grace(app, w);
  else
    w->close();
}

bool display_is_open(const shell::AppHandle& app) { return app.window(kDisplayLabel) != nullptr; }

std::vector<MonitorInfo> display_list_monitors(shell::AppHandle& app) {
  auto main = main_window(app, "main window missing — cannot read monitor list");
  std::vector<MonitorInfo> out;
  for (const auto& m : main->available_monitors()) out.push_back(monitor_info(m));
  return out;
}

}  // namespace mirvak::commands

namespace mirvak::core {

using commands::OpenDisplayArgs;

OpenDisplayArgs Decoder<OpenDisplayArgs>::decode(const RawValue& value) {
  static const Record<OpenDisplayArgs> spec = Record<OpenDisplayArgs>("OpenDisplayArgs")
                                                  .field("path", &OpenDisplayArgs::path)
                                                  .field("monitor_name", &OpenDisplayArgs::monitor_name)
                                                  .field("fullscreen", &OpenDisplayArgs::fullscreen, true);
  return spec.decode(value);
}

}  // namespace mirvak::core
