/*
 * Implements the parts of the shell that need no window system. These cover menu entry building,
 * the shared close veto of window events, command payloads and the one-shot `Responder`, plugin
 * presets, builder bookkeeping and origin normalization. A `Builder` only gathers a `BuildSpec`;
 * `build` hands it over whole to the backend, which makes the application.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"

namespace mirvak::shell {

// ---------------------------------------------------------------- menus

MenuEntry::MenuEntry(MenuItem item) : kind(Kind::Item), item(std::move(item)) {}

// A submenu's label and enabled flag are kept in `item`, and its entries move to `children`; the
// other item fields stay at their defaults.
MenuEntry::MenuEntry(Submenu submenu) : kind(Kind::Submenu), children(std::move(submenu.items)) {
  item.label = std::move(submenu.label);
  item.enabled = submenu.enabled;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::about(std::string label) {
  MenuEntry e;
  e.kind = Kind::About;
  e.item.label = std::move(label);
  return e;
}

// ---------------------------------------------------------------- window events

WindowEvent::WindowEvent(WindowEventKind kind)
    : kind(kind), prevented_(std::make_shared<std::atomic<bool>>(false)) {}

// `prevented_` is a shared atomic flag, so a veto set on any copy of the event, from any thread,
// is seen by all copies.
void WindowEvent::prevent_close() const { prevented_->store(true); }
bool WindowEvent::close_prevented() const { return prevented_->load(); }

// ---------------------------------------------------------------- commands

Payload::Payload() : text_("null") {}

Payload Payload::from_json_text(std::string text) {
  Payload p;
  // The text is kept only when it parses, and kept exactly as sent, so repeated members can still
  // be read from `json_text()`.
  try {
    p.value_ = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw core::Error::with_cause("the call's payload is not JSON", e.what());
  }
  p.text_ = std::move(text);
  return p;
}

Payload Payload::from_json(const nlohmann::json& value) {
  Payload p;
  p.value_ = value;
  // The text comes from `page_json_text`, so invalid UTF-8 in stored strings becomes U+FFFD
  // instead of throwing.
  p.text_ = page_json_text(value);
  return p;
}

Payload Payload::from_bytes(std::vector<std::uint8_t> bytes) {
  Payload p;
  p.is_bytes_ = true;
  // The default constructor sets the text to "null"; clearing it makes `json_text()` empty for
  // bytes, while `json()` stays null.
  p.text_.clear();
  p.bytes_ = std::move(bytes);
  return p;
}

struct Responder::State {
  std::function<void(Reply)> deliver;
  std::atomic<bool> answered{false};
  std::atomic<bool> deferred{false};
};

Responder::Responder(std::function<void(Reply)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(std::string json_text) {
  // `exchange` returns the earlier value, so across all copies and threads only the first answer
  // is delivered; any later one is logged and dropped. An empty `deliver` still marks the call
  // answered.
  if (state_->answered.exchange(true)) {
    core::log::warn(core::log::targets::shell, "a command call was answered twice; ignored");
    return;
  }
  if (state_->deliver) state_->deliver(Reply{true, std::move(json_text)});
}

void Responder::resolve(const nlohmann::json& value) { resolve(page_json_text(value)); }
void Responder::resolve(const nlohmann::ordered_json& value) { resolve(page_json_text(value)); }

void Responder::reject(std::string error_text) {
  if (state_->answered.exchange(true)) {
    core::log::warn(core::log::targets::shell, "a command call was answered twice; ignored");
    return;
  }
  if (state_->deliver) state_->deliver(Reply{false, std::move(error_text)});
}

bool Responder::answered() const { return state_->answered.load(); }
void Responder::defer() { state_->deferred.store(true); }
bool Responder::deferred() const { return state_->deferred.load(); }

// ---------------------------------------------------------------- plugins

namespace plugins {

Plugin single_instance(SecondInstanceCallback callback) {
  Plugin p{"single-instance"};
  p.on_second_instance = std::move(callback);
  return p;
}
Plugin shell() { return Plugin{"shell"}; }
Plugin dialog() { return Plugin{"dialog"}; }
Plugin process() { return Plugin{"process"}; }
Plugin updater() { return Plugin{"updater"}; }

Plugin window_state() {
  Plugin p{"window-state"};
  // Defaults of the window-state plugin: six state flags and an empty denylist.
  p.settings["filename"] = ".window-state.json";
  p.settings["state_flags"] = {"size", "position", "maximized", "visible", "decorations", "fullscreen"};
  p.settings["denylist"] = nlohmann::ordered_json::array();
  return p;
}

Plugin autostart(std::vector<std::string> launch_args) {
  Plugin p{"autostart"};
  p.settings["args"] = launch_args;
  return p;
}

}  // namespace plugins

const Plugin* AppHandle::plugin(std::string_view name) const {
  const auto& all = plugins();
  auto it = std::find_if(all.begin(), all.end(), [&](const Plugin& p) { return p.name == name; });
  return it == all.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------- builder

Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // A type registered again keeps its first position in `states`, and only its value is replaced;
  // a new type goes to the end.
  for (auto& [t, v] : spec_.states)
    if (t == type) {
      v = std::move(value);
      return *this;
    }
  spec_.states.emplace_back(type, std::move(value));
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  spec_.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  spec_.command_handler = std::move(handler);
  return *this;
}

Builder& Builder::own_command_origins(const std::vector<std::string>& origins) {
  spec_.own_command_gate = OwnCommandGate(origins);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  spec_.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  spec_.window_event_handlers.push_back(std::move(handler));
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  spec_.menu_event_handlers.push_back(std::move(handler));
  return *this;
}

// Swaps in an empty spec, so a second `take_spec` or `build` gets nothing that was registered
// before.
BuildSpec Builder::take_spec() { return std::exchange(spec_, BuildSpec{}); }

std::unique_ptr<App> Builder::build(AppConfig config) {
  if (!backend_) throw core::Error("no window system backend was given to the builder");
  return backend_->build(take_spec(), std::move(config));
}

// ---------------------------------------------------------------- helpers

namespace {
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  // The scheme must be non-empty and start with a letter; it is lowercased character by character.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return {};
    scheme += core::lower_ascii(c);
  }
  std::string_view rest = url.substr(colon + 1);
  // Only addresses with "//" after the scheme have an origin; "mailto:a@b" gives the empty string.
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Everything up to the last '@' is user info and is dropped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed IPv6 host keeps its brackets: "[::1]:8080" gives host "[::1]" and port "8080".
  // Text after ']' must start with ':'.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return {};
  for (char c : port)
    if (c < '0' || c > '9') return {};
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string out = scheme + "://";
  out += core::lower_ascii(host);
  // Only 80 for http and ws, and 443 for https and wss, are dropped; any other scheme keeps its
  // port.
  bool default_port = port.empty() || ((scheme == "http" || scheme == "ws") && port == "80") ||
                      ((scheme == "https" || scheme == "wss") && port == "443");
  if (!default_port) {
    out += ':';
    out += port;
  }
  return out;
}

}  // namespace mirvak::shell
