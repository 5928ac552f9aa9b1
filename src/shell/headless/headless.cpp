/*
 * Implements the shell's window, tray and application interfaces with no display behind them,
 * holding all state in fields and recording scripts, navigations, menus, popups, drags, tooltips,
 * events, dialogs and opened addresses for tests to read back. Window setters update their fields
 * at once but queue their events through HeadlessApp::run_on_main_thread. Those events run only
 * when pump, wait_for or one of their callers drains the queue on the main thread, while the
 * user_* methods dispatch synchronously to stand in for platform input. Tests inject failures per
 * window operation name, for window creation, for trays and for event delivery. Runner lets run()
 * drive the app until exit supplies a code.
 */
#include "shell/headless/headless.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/log.hpp"
#include "shell/origin.hpp"

namespace mirvak::shell::headless {

namespace log = core::log;
using core::Error;

namespace {

std::uint32_t to_px(double logical, double scale) {
  // Negative logical values clamp to 0 and the product is rounded, e.g. 100.4 at scale 1.5 is
  // 150.6, which becomes 151.
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical) * scale));
}

bool contains(const Monitor& m, PhysicalPosition p) {
  // Half-open rectangle, with the far edge widened to 64 bits so that position plus size can't
  // overflow. A monitor at (1920, 0) sized 1920x1080 holds x = 3839 but not x = 3840.
  return p.x >= m.position.x && p.y >= m.position.y &&
         p.x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
         p.y < m.position.y + static_cast<std::int64_t>(m.size.height);
}

}  // namespace

// ---------------------------------------------------------------- window

HeadlessWindow::HeadlessWindow(HeadlessApp& app, WindowOptions options)
    : WindowCore(app, options.label),
      app_(app),
      options_(std::move(options)),
      url_(options_.url),
      title_(options_.title),
      visible_(options_.visible),
      maximized_(options_.maximized),
      focused_(options_.focus && options_.visible),
      fullscreen_(options_.fullscreen),
      decorated_(options_.decorations),
      resizable_(options_.resizable) {
  // The window starts focused only if it is also visible.
  const auto& monitors = app_.monitors();
  auto primary = primary_monitor();
  // Without any monitor the scale falls back to 1.0. Otherwise the primary monitor's factor is
  // fixed here and changes later only through user_scale.
  scale_ = primary ? primary->scale_factor : 1.0;
  double w = options_.width, h = options_.height;
  if (options_.min_width) w = std::max(w, *options_.min_width);
  if (options_.min_height) h = std::max(h, *options_.min_height);
  // The requested size is raised to the minimum before scaling, so width 300 with min_width 400 at
  // scale 2 becomes 800 pixels.
  size_ = {to_px(w, scale_), to_px(h, scale_)};
  if (options_.position) {
    position_ = {static_cast<std::int32_t>(std::lround(options_.position->x * scale_)),
                 static_cast<std::int32_t>(std::lround(options_.position->y * scale_))};
  } else if (options_.center && primary) {
    // Centering uses the primary monitor: an 800x600 window on a 1920x1080 monitor at the origin
    // lands at (560, 240). With no explicit position and no centering, position_ keeps its member
    // default.
    position_ = {primary->position.x + (static_cast<std::int32_t>(primary->size.width) -
                                        static_cast<std::int32_t>(size_.width)) / 2,
                 primary->position.y + (static_cast<std::int32_t>(primary->size.height) -
                                        static_cast<std::int32_t>(size_.height)) / 2};
  }
  (void)monitors;
}

void HeadlessWindow::check(std::string_view operation) const {
  WindowCore::check(operation);
  // After the base check, a failure injected through fail() for this exact operation name is
  // thrown as an Error carrying the stored message. Every public window method starts with check,
  // so any of them can be made to fail this way.
  if (auto it = failures_.find(operation); it != failures_.end()) throw Error(it->second);
}

void HeadlessWindow::fail(const std::string& operation, std::string message) {
  failures_[operation] = std::move(message);
}
void HeadlessWindow::clear_failures() { failures_.clear(); }

void HeadlessWindow::post_event(WindowEvent event) {
  // The weak pointer keeps a queued event from holding the window alive; an event for a window
  // destroyed before the queue drains is dropped.
  std::weak_ptr<WindowCore> weak = shared_from_this();
  app_.run_on_main_thread([weak, event] {
    if (auto self = weak.lock(); self && !self->destroyed()) self->dispatch(event);
  });
}

void HeadlessWindow::resized() {
  WindowEvent e(WindowEventKind::Resized);
  // Matches inner_size: while fullscreen or maximized the current monitor's size is reported, and
  // a default Monitor's size is used when there are no monitors.
  e.size = fullscreen_ || maximized_ ? current_monitor().value_or(Monitor{}).size : size_;
  post_event(e);
}

void HeadlessWindow::eval(const std::string& script) {
  check("eval");
  // Only recorded; no script runs.
  scripts_.push_back(script);
}

void HeadlessWindow::navigate(const std::string& url) {
  check("navigate");
  navigations_.push_back(url);
}

std::string HeadlessWindow::url() const {
  check("url");
  return url_;
}

void HeadlessWindow::show() {
  check("show");
  visible_ = true;
}

void HeadlessWindow::hide() {
  check("hide");
  visible_ = false;
  // Hiding and minimizing drop focus silently, with no Focused event, and showing or unminimizing
  // does not restore it.
  focused_ = false;
}

void HeadlessWindow::minimize() {
  check("minimize");
  minimized_ = true;
  focused_ = false;
}

void HeadlessWindow::unminimize() {
  check("unminimize");
  minimized_ = false;
}

void HeadlessWindow::maximize() {
  check("maximize");
  if (maximized_) return;
  maximized_ = true;
  // While fullscreen the reported size is already the monitor's, so toggling maximized changes
  // nothing visible and posts no event.
  if (!fullscreen_) resized();
}

void HeadlessWindow::unmaximize() {
  check("unmaximize");
  if (!maximized_) return;
  maximized_ = false;
  if (!fullscreen_) resized();
}

void HeadlessWindow::set_focus() {
  check("set_focus");
  if (focused_) return;
  // Every app window is a HeadlessWindow because make_window only creates those. Any other window
  // holding focus loses it and gets a Focused event whose focused field is left at its default.
  for (auto& w : app_.windows()) {
    auto other = std::static_pointer_cast<HeadlessWindow>(w);
    if (other.get() != this && other->focused_) {
      other->focused_ = false;
      WindowEvent lost(WindowEventKind::Focused);
      other->post_event(lost);
    }
  }
  focused_ = true;
  WindowEvent e(WindowEventKind::Focused);
  e.focused = true;
  post_event(e);
}

void HeadlessWindow::set_fullscreen(bool fullscreen) {
  check("set_fullscreen");
  if (fullscreen_ == fullscreen) return;
  fullscreen_ = fullscreen;
  resized();
}

void HeadlessWindow::set_title(const std::string& title) {
  check("set_title");
  title_ = title;
}

void HeadlessWindow::set_position(PhysicalPosition position) {
  check("set_position");
  // Setting the same position again is a no-op and posts no Moved event.
  if (position_ == position) return;
  position_ = position;
  WindowEvent e(WindowEventKind::Moved);
  e.position = position;
  post_event(e);
}

void HeadlessWindow::set_decorations(bool decorations) {
  check("set_decorations");
  decorated_ = decorations;
}

void HeadlessWindow::set_size(PhysicalSize inner_size) {
  check("set_size");
  // Same clamping as at construction: with min_width 400 at scale 2, a request for 500 becomes
  // 800. If the clamped size equals the current one, no event follows.
  if (options_.min_width) inner_size.width = std::max(inner_size.width, to_px(*options_.min_width, scale_));
  if (options_.min_height)
    inner_size.height = std::max(inner_size.height, to_px(*options_.min_height, scale_));
  if (size_ == inner_size) return;
  size_ = inner_size;
  resized();
}

bool HeadlessWindow::is_visible() const { check("is_visible"); return visible_; }
bool HeadlessWindow::is_minimized() const { check("is_minimized"); return minimized_; }
bool HeadlessWindow::is_maximized() const { check("is_maximized"); return maximized_; }
bool HeadlessWindow::is_focused() const { check("is_focused"); return focused_; }
bool HeadlessWindow::is_fullscreen() const { check("is_fullscreen"); return fullscreen_; }
bool HeadlessWindow::is_decorated() const { check("is_decorated"); return decorated_; }
bool HeadlessWindow::is_resizable() const { check("is_resizable"); return resizable_; }
std::string HeadlessWindow::title() const { check("title"); return title_; }

PhysicalSize HeadlessWindow::inner_size() const {
  check("inner_size");
  // Fullscreen and maximized report the current monitor's size when there is one, and size_
  // otherwise.
  if (fullscreen_ || maximized_)
    if (auto m = current_monitor()) return m->size;
  return size_;
}

PhysicalSize HeadlessWindow::outer_size() const {
  check("outer_size");
  // Decorations are not modeled, so outer and inner geometry coincide.
  return inner_size();
}

PhysicalPosition HeadlessWindow::inner_position() const {
  check("inner_position");
  if (fullscreen_ || maximized_)
    if (auto m = current_monitor()) return m->position;
  return position_;
}

PhysicalPosition HeadlessWindow::outer_position() const {
  check("outer_position");
  return inner_position();
}

double HeadlessWindow::scale_factor() const {
  check("scale_factor");
  return scale_;
}

std::optional<Monitor> HeadlessWindow::current_monitor() const {
  check("current_monitor");
  const auto& ms = app_.monitors();
  // The monitor is chosen from position_, so a maximized window keeps the monitor it was on. If
  // none contains that point the first monitor answers, and with no monitors the result is empty.
  for (const auto& m : ms)
    if (contains(m, position_)) return m;
  if (ms.empty()) return std::nullopt;
  return ms.front();
}

std::optional<Monitor> HeadlessWindow::primary_monitor() const {
  check("primary_monitor");
  const auto& ms = app_.monitors();
  for (const auto& m : ms)
    if (m.position == PhysicalPosition{0, 0}) return m;
  if (ms.empty()) return std::nullopt;
  return ms.front();
}

std::vector<Monitor> HeadlessWindow::available_monitors() const {
  check("available_monitors");
  return app_.monitors();
}

void HeadlessWindow::set_menu(const Menu& menu) {
  check("set_menu");
  menu_ = menu;
  // menu_sets_ counts every call, including ones that repeat the same menu.
  ++menu_sets_;
}

bool HeadlessWindow::has_menu() const {
  check("has_menu");
  return menu_.has_value();
}

void HeadlessWindow::popup_menu(const Menu& menu, std::optional<PhysicalPosition> at) {
  check("popup_menu");
  check_shown(visible_);
  popups_.push_back(ShownPopup{menu, at});
}

PhysicalPosition HeadlessWindow::webview_position() const {
  check("webview_position");
  // Without injected bounds the web view fills the window: the origin and the inner size.
  return webview_bounds_ ? webview_bounds_->first : PhysicalPosition{};
}

PhysicalSize HeadlessWindow::webview_size() const {
  check("webview_size");
  return webview_bounds_ ? webview_bounds_->second : inner_size();
}

void HeadlessWindow::toggle_devtools() {
  check("toggle_devtools");
  devtools_open_ = !devtools_open_;
}

PhysicalPosition HeadlessWindow::cursor_position() const {
  check("cursor_position");
  return app_.pointer_;
}

bool HeadlessWindow::start_dragging() {
  check("start_dragging");
  check_shown(visible_);
  // Dragging succeeds only while set_pointer has recorded a held button, and that button is logged
  // in drags_.
  if (!app_.held_button_) return false;
  drags_.push_back(*app_.held_button_);
  return true;
}

std::optional<Theme> HeadlessWindow::theme() const {
  check("theme");
  return app_.theme_;
}

void HeadlessWindow::close() {
  check("close");
  std::weak_ptr<HeadlessWindow> weak = std::static_pointer_cast<HeadlessWindow>(shared_from_this());
  // Deferred through the queue like a real close request. CloseRequested is dispatched, and the
  // window is destroyed only if no listener prevents it.
  app_.run_on_main_thread([weak] {
    if (auto self = weak.lock(); self && !self->destroyed()) self->user_close();
  });
}

void HeadlessWindow::destroy() {
  check("destroy");
  // Unlike close, this skips CloseRequested and acts at once.
  finish_destroy();
}

void HeadlessWindow::finish_destroy() {
  // Repeated calls are no-ops. Destroyed is dispatched before the window is marked, so listeners
  // still see it live, and the app forgets the window only after that.
  if (destroyed()) return;
  dispatch(WindowEvent(WindowEventKind::Destroyed));
  mark_destroyed();
  app_.window_gone(*this);
}

void HeadlessWindow::user_close() {
  if (destroyed()) return;
  WindowEvent e(WindowEventKind::CloseRequested);
  dispatch(e);
  // The event object is passed to dispatch and then asked whether a listener prevented the close.
  if (!e.close_prevented()) finish_destroy();
}

void HeadlessWindow::user_resize(PhysicalSize inner_size) {
  // Simulated user input dispatches synchronously, unlike the queued setters. A user resize always
  // ends maximized and reports even an unchanged size.
  if (options_.min_width) inner_size.width = std::max(inner_size.width, to_px(*options_.min_width, scale_));
  if (options_.min_height)
    inner_size.height = std::max(inner_size.height, to_px(*options_.min_height, scale_));
  size_ = inner_size;
  maximized_ = false;
  WindowEvent e(WindowEventKind::Resized);
  e.size = size_;
  dispatch(e);
}

void HeadlessWindow::user_move(PhysicalPosition position) {
  position_ = position;
  WindowEvent e(WindowEventKind::Moved);
  e.position = position;
  dispatch(e);
}

void HeadlessWindow::user_focus(bool focused) {
  focused_ = focused;
  WindowEvent e(WindowEventKind::Focused);
  e.focused = focused;
  dispatch(e);
}

void HeadlessWindow::user_scale(double scale_factor) {
  scale_ = scale_factor;
  WindowEvent e(WindowEventKind::ScaleFactorChanged);
  e.scale_factor = scale_factor;
  // Only scale_ changes; size_ stays in physical pixels and is reported as is.
  e.size = size_;
  dispatch(e);
}

// ---------------------------------------------------------------- tray

HeadlessTray::HeadlessTray(HeadlessApp& app, TrayOptions options)
    : app_(app), options_(std::move(options)), docked_(!app.options_.tray_host_missing) {
  // Seeding the history with the initial tooltip keeps tooltips_ non-empty, so tooltip() can
  // always take back().
  tooltips_.push_back(options_.tooltip);
}

bool HeadlessTray::is_docked() const {
  std::lock_guard lock(mutex_);
  return docked_;
}

void HeadlessTray::set_docked(bool docked) {
  std::lock_guard lock(mutex_);
  docked_ = docked;
}

void HeadlessTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  tooltips_.push_back(tooltip);
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltips_.back();
}

std::vector<std::string> HeadlessTray::tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

void HeadlessTray::set_icon(std::optional<Image> icon) { options_.icon = std::move(icon); }

void HeadlessTray::set_menu(std::optional<Menu> menu) {
  options_.menu = std::move(menu);
  // menu_changes_ counts every call, including one that clears the menu.
  ++menu_changes_;
}

void HeadlessTray::set_title(std::optional<std::string> title) { options_.title = std::move(title); }
void HeadlessTray::set_visible(bool visible) { visible_ = visible; }
void HeadlessTray::set_menu_on_left_click(bool on_left) { options_.menu_on_left_click = on_left; }
void HeadlessTray::set_temp_dir_path(std::optional<std::string> path) { options_.temp_dir_path = std::move(path); }

void HeadlessTray::icon_event(const TrayIconEvent& event) {
  // Events with no handler set are dropped.
  if (options_.on_icon_event) options_.on_icon_event(app_, *this, event);
}

void HeadlessTray::click(MouseButton button, MouseButtonState state) {
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.button = button;
  e.state = state;
  icon_event(e);
}

// ---------------------------------------------------------------- app

HeadlessApp::HeadlessApp(BuildSpec spec, AppConfig config, Options options)
    : AppCore(std::move(spec), std::move(config)), options_(std::move(options)) {}

HeadlessApp::~HeadlessApp() = default;

std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) const {
  return std::static_pointer_cast<HeadlessWindow>(window(label));
}

std::shared_ptr<Window> HeadlessApp::make_window(const WindowOptions& options) {
  // An injected creation failure makes every later window creation throw.
  if (create_failure_) throw Error(*create_failure_);
  return std::make_shared<HeadlessWindow>(*this, options);
}

std::shared_ptr<Tray> HeadlessApp::make_tray(TrayOptions options) {
  if (options_.tray_failure) throw Error(*options_.tray_failure);
  return std::make_shared<HeadlessTray>(*this, std::move(options));
}

void HeadlessApp::deliver_event(const std::vector<std::shared_ptr<Window>>& targets, const std::string& event,
                                const std::string& payload_json) {
  EmittedEvent e{event, payload_json, {}};
  // Target windows are recorded by label.
  for (const auto& w : targets) e.windows.push_back(w->label());
  std::lock_guard lock(mutex_);
  // An injected delivery failure throws before anything is recorded. notify_all wakes a thread
  // blocked in wait_for.
  if (delivery_failure_) throw Error(*delivery_failure_);
  events_.push_back(std::move(e));
  cv_.notify_all();
}

void HeadlessApp::fail_event_delivery(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  delivery_failure_ = std::move(message);
}

std::optional<std::string> HeadlessApp::tray_host_missing() const { return options_.tray_host_missing; }

std::shared_ptr<HeadlessTray> HeadlessApp::headless_tray(std::string_view id) const {
  return std::static_pointer_cast<HeadlessTray>(tray_by_id(id));
}

std::vector<std::string> HeadlessApp::tray_ids() const {
  std::vector<std::string> ids;
  for (const auto& t : trays()) ids.push_back(t->id());
  return ids;
}

void HeadlessApp::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

int HeadlessApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void HeadlessApp::open_with_desktop(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

void HeadlessApp::show_message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  messages_.push_back(dialog);
}

namespace {

const MenuItem* find_enabled_item(const std::vector<MenuEntry>& entries, const std::string& id) {
  for (const auto& e : entries) {
    // A disabled entry hides its whole submenu. The search is depth-first and returns the first
    // match, and submenu entries themselves never match.
    if (!e.item.enabled) continue;
    if (e.kind == MenuEntry::Kind::Item && e.item.id == id) return &e.item;
    if (e.kind == MenuEntry::Kind::Submenu)
      if (const MenuItem* found = find_enabled_item(e.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

bool HeadlessApp::choose_menu_item(const Menu& menu, const std::string& id) {
  const MenuItem* item = find_enabled_item(menu.items, id);
  if (!item) return false;
  const MenuItem chosen = *item;  // the menu may be replaced meanwhile
  menu_item_activated(chosen);
  return true;
}

std::vector<MessageDialog> HeadlessApp::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void HeadlessApp::exit(int code) {
  // before_exit runs only when exit is called on the main thread. The first code wins: exit(3)
  // followed by exit(5) leaves 3.
  if (on_main_thread()) before_exit();
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
  cv_.notify_all();
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::run_on_main_thread(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

std::size_t HeadlessApp::pump() {
  // The lock is released while each task runs, so a task can queue more; those run in the same
  // call, and pump returns only once the queue is empty. A task that throws is logged and still
  // counted.
  if (!on_main_thread()) throw Error("pump() belongs to the main thread");
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    ++ran;
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(log::targets::shell, "main-thread task failed: {}", core::error_text(e));
    }
  }
}

bool HeadlessApp::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The wait ends early only when a task arrives. Other notifications do not satisfy it, so the
    // predicate is polled at least every 20 ms. After the deadline one last pump decides the
    // result, so a zero timeout still pumps twice and tests once.
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                   [&] { return !queue_.empty(); });
  }
  pump();
  return pred();
}

bool HeadlessApp::wait_for_event(const std::string& name, std::size_t count,
                                 std::chrono::milliseconds timeout) {
  // Counts every recorded event of that name, including those from before the call; clear_events
  // resets the count.
  return wait_for([&] { return events_named(name).size() >= count; }, timeout);
}

void HeadlessApp::start() {
  // Only the first call runs the setup hook. A hook that throws is wrapped in a setup Error, and
  // the final pump runs tasks that setup queued.
  if (started_) return;
  started_ = true;
  if (spec().setup) {
    try {
      spec().setup(*this);
    } catch (const std::exception& e) {
      throw Error("Failed to setup app",
                  Error("error encountered during setup hook: " + core::error_text(e)));
    }
  }
  pump();
}

Reply HeadlessApp::invoke(const std::string& name, const nlohmann::json& args, const std::string& label,
                          std::optional<std::string> url) {
  return invoke_payload(name, Payload::from_json(args), label, std::move(url));
}

Reply HeadlessApp::invoke_payload(const std::string& name, Payload payload, const std::string& label,
                                  std::optional<std::string> url) {
  if (!url) {
    auto w = headless_window(label);
    // Without an explicit address the command sees the labelled window's address, or an empty one
    // if no window has that label.
    url = w ? w->url_ : std::string();
  }
  // The reply slot is shared with the responder, so an answer arriving after this call has
  // returned writes into storage that still exists.
  auto reply = std::make_shared<std::optional<Reply>>();
  CommandCall call{name, std::move(payload), label, *url, origin_of(*url),
                   Responder([reply](Reply r) { *reply = std::move(r); })};
  command(std::move(call));
  wait_for([&] { return reply->has_value(); });
  pump();
  // If the responder never answered in time, a failure reply naming the command is returned
  // instead.
  if (!*reply) return Reply{false, "command " + name + " was not answered"};
  return **reply;
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> HeadlessApp::events_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void HeadlessApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Later monitor queries see the new list, but windows keep their positions, sizes and scale.
void HeadlessApp::set_monitors(std::vector<Monitor> monitors) { options_.monitors = std::move(monitors); }

void HeadlessApp::set_pointer(PhysicalPosition position, std::optional<MouseButton> held) {
  pointer_ = position;
  held_button_ = held;
}

std::optional<int> HeadlessApp::run_until_exit(std::chrono::milliseconds timeout) {
  wait_for([&] { return exit_code().has_value(); }, timeout);
  return exit_code();
}

// ---------------------------------------------------------------- building

namespace {

class Runner final : public App {
 public:
  explicit Runner(std::shared_ptr<HeadlessApp> app) : app_(std::move(app)) {}
  std::shared_ptr<AppHandle> handle() override { return app_; }
  [[noreturn]] void run() override {
    app_->start();
    std::optional<int> code;
    // Waits in one-hour slices until exit supplies a code, then ends the process with it; run
    // never returns.
    while (!(code = app_->run_until_exit(std::chrono::hours(1)))) {
    }
    std::exit(*code);
  }

 private:
  std::shared_ptr<HeadlessApp> app_;
};

}  // namespace

std::unique_ptr<App> Backend::build(BuildSpec spec, AppConfig config) {
  return std::make_unique<Runner>(headless::build(std::move(spec), std::move(config), options_));
}

std::shared_ptr<HeadlessApp> build(BuildSpec spec, AppConfig config, Options options) {
  auto app = std::make_shared<HeadlessApp>(std::move(spec), std::move(config), std::move(options));
  // Configured windows are created only after make_shared, so the app is already owned by a shared
  // pointer when they are made.
  app->create_configured();
  return app;
}

std::shared_ptr<HeadlessApp> build(Builder& builder, AppConfig config, Options options) {
  return build(builder.take_spec(), std::move(config), std::move(options));
}

}  // namespace mirvak::shell::headless
