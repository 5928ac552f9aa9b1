/*
 * Implements the platform-independent part of the application. Windows, tray icons and tray menu
 * handlers are kept in vectors guarded by mutex_. Building and removing checks the main thread
 * first, then calls the backend's make_window or make_tray. Emits made from other threads are
 * re-posted to the main thread. Window and menu events fan out to every handler, and a handler
 * that throws is logged without stopping the rest.
 */
#include "shell/app_core.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/command_router.hpp"

namespace mirvak::shell::detail {

namespace log = core::log;
using core::Error;

namespace {

// Valid text is moved through unchanged, and only invalid text is rebuilt by lossy_utf8.
std::string utf8_or_replaced(std::string text) {
  return core::is_valid_utf8(text) ? std::move(text) : core::lossy_utf8(text);
}

}  // namespace

AppCore::AppCore(BuildSpec spec, AppConfig config)
    : spec_(std::move(spec)),
      config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      plugin_host_(config_, spec_.plugins) {}

// Linear search under the lock. The returned shared_ptr keeps the window alive even after
// window_gone removes it.
std::shared_ptr<Window> AppCore::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> AppCore::windows() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers iterate without holding the mutex.
  return windows_;
}

std::shared_ptr<Window> AppCore::create_window(const WindowOptions& options) {
  if (!on_main_thread()) throw Error("windows are created on the main thread");
  if (options.label.empty()) throw Error("a window needs a label");
  // The lookup and the push_back below lock separately, so the label check holds only because both
  // run on the main thread.
  if (window(options.label)) throw Error("a window with label `" + options.label + "` already exists");
  WindowOptions o = options;
  // Plugins may change the copy before the backend sees it.
  plugin_host_.before_window(o);
  auto w = make_window(o);
  {
    std::lock_guard lock(mutex_);
    windows_.push_back(w);
  }
  // Notified after the lock is released; std::mutex is not recursive, so a listener calling
  // window() would otherwise deadlock.
  plugin_host_.window_created(w);
  menu_bars_.window_created(*w);
  return w;
}

void AppCore::window_gone(const Window& window) {
  {
    std::lock_guard lock(mutex_);
    // Matched by address, not label, so only this exact window object is dropped.
    std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
  }
  menu_bars_.window_gone(window.label());
  resources_.drop_owned_by(window.label());
}

void AppCore::create_configured() {
  for (const auto& wc : config_.windows) {
    WindowOptions o;
    // Copies the configured fields into the WindowConfig base; the other option fields keep their
    // defaults.
    static_cast<WindowConfig&>(o) = wc;
    // A throw here, such as a repeated label, leaves the loop, and neither the later windows nor
    // the tray are built.
    create_window(o);
  }
  if (config_.tray) {
    try {
      build_tray(configured_tray_options(*config_.tray));
    } catch (const std::exception& e) {
      log::warn(log::targets::shell, "configured tray icon not shown: {}", core::error_text(e));
    }
  }
}

void AppCore::emit_json_text(std::string_view event, std::string payload_json) {
  if (!on_main_thread()) {
    // The strings are copied because the views may dangle by the time the task runs. The weak
    // reference makes the task do nothing if the application is gone.
    run_on_main_thread([weak = weak_from_this(), e = std::string(event), p = std::move(payload_json)]() mutable {
      if (auto self = weak.lock()) self->emit_json_text(e, std::move(p));
    });
    return;
  }
  deliver_event(windows(), utf8_or_replaced(std::string(event)), utf8_or_replaced(std::move(payload_json)));
}

void AppCore::emit_json_text_to(std::string_view label, std::string_view event, std::string payload_json) {
  if (!on_main_thread()) {
    run_on_main_thread([weak = weak_from_this(), l = std::string(label), e = std::string(event),
                        p = std::move(payload_json)]() mutable {
      if (auto self = weak.lock()) self->emit_json_text_to(l, e, std::move(p));
    });
    return;
  }
  auto w = window(label);
  // An unknown label drops the event silently.
  if (!w) return;
  deliver_event({w}, utf8_or_replaced(std::string(event)), utf8_or_replaced(std::move(payload_json)));
}

std::shared_ptr<Tray> AppCore::build_tray(TrayOptions options) {
  if (!on_main_thread()) throw Error("tray icons are built on the main thread");
  if (tray_by_id(options.id)) throw Error("a tray icon with id `" + options.id + "` already exists");
  if (!options.icon) options.icon = default_tray_image();
  // Copied before options is moved into make_tray.
  MenuEventHandler handler = options.on_menu_event;
  auto tray = make_tray(std::move(options));
  // Held to the end, so the handler and the tray appear together to menu_event and tray_by_id.
  std::lock_guard lock(mutex_);
  if (handler) tray_menu_handlers_.push_back(std::move(handler));
  trays_.push_back(tray);
  return tray;
}

std::shared_ptr<Tray> AppCore::tray_by_id(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : trays_)
    if (t->id() == id) return t;
  return nullptr;
}

std::vector<std::shared_ptr<Tray>> AppCore::trays() const {
  std::lock_guard lock(mutex_);
  return trays_;
}

bool AppCore::remove_tray(std::string_view id) {
  if (!on_main_thread()) throw Error("tray icons are removed on the main thread");
  std::shared_ptr<Tray> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(trays_.begin(), trays_.end(), [&](const auto& t) { return t->id() == id; });
    if (it == trays_.end()) return false;
    // Taken out under the lock; hiding happens after it is released.
    removed = std::move(*it);
    trays_.erase(it);
  }
  // Someone may still hold it: it must not stay on screen meanwhile.
  removed->set_visible(false);
  return true;
}

std::optional<Image> AppCore::default_tray_image() const {
  if (config_.tray) return config_.tray->image;
  return std::nullopt;
}

void AppCore::window_event(Window& window, const WindowEvent& event) {
  // Runs in registration order. Only std::exception is caught; anything else propagates out.
  for (const auto& handler : spec_.window_event_handlers) {
    try {
      handler(*this, window, event);
    } catch (const std::exception& e) {
      log::error(log::targets::shell, "window event handler failed: {}", core::error_text(e));
    }
  }
}

void AppCore::menu_event(const std::string& id) {
  // Collected into a copy so the handlers run without the lock, letting one of them call
  // build_tray, which takes the mutex.
  std::vector<MenuEventHandler> handlers = spec_.menu_event_handlers;
  {
    std::lock_guard lock(mutex_);
    handlers.insert(handlers.end(), tray_menu_handlers_.begin(), tray_menu_handlers_.end());
  }
  for (const auto& h : handlers) {
    try {
      h(*this, id);
    } catch (const std::exception& e) {
      log::error(log::targets::shell, "menu handler failed: {}", core::error_text(e));
    }
  }
}

void AppCore::menu_item_activated(const MenuItem& item) {
  // An item without its own action is reported to the menu handlers by its id.
  if (!item.on_activate) {
    menu_event(item.id);
    return;
  }
  try {
    item.on_activate();
  } catch (const std::exception& e) {
    log::error(log::targets::shell, "menu item {} failed: {}", item.id, core::error_text(e));
  }
}

void AppCore::command(CommandCall call) { route_command(*this, spec_, std::move(call)); }

void AppCore::before_exit() { plugin_host_.before_exit(windows()); }

std::shared_ptr<void> AppCore::state_of(std::type_index type) const {
  // Linear search; a type that was never managed gives null.
  for (const auto& [t, v] : spec_.states)
    if (t == type) return v;
  return nullptr;
}

}  // namespace mirvak::shell::detail
