/*
 * Keeps each window's menu bar in step with the page menus shown on it. show() watches a menu;
 * each change records that menu in changed_ and asks for one deferred refresh. The refresh pushes
 * new bars only to the windows showing a changed menu. A window menu wins over the app menu, and
 * showing_app_menu_ tracks which windows hold the app menu, so app-menu changes reach only those
 * windows.
 */
#include "shell/framework/menu_bars.hpp"

#include <utility>

#include "core/log.hpp"
#include "shell/app_handle.hpp"

namespace mirvak::shell::detail {

namespace log = core::log;

// Unwatching first stops a menu that outlives this object from calling back into it.
MenuBars::~MenuBars() {
  for (auto& [label, shown] : window_menus_) drop(shown);
  if (app_menu_) drop(*app_menu_);
}

MenuBars::Shown MenuBars::show(std::shared_ptr<PageMenu> menu) {
  Shown s;
  // The raw pointer is the key refresh() matches on; several changes before a refresh collapse
  // into one set entry.
  s.watch = menu->watch([this, changed = menu.get()] {
    changed_.insert(changed);
    schedule();
  });
  s.menu = std::move(menu);
  return s;
}

void MenuBars::drop(Shown& shown) {
  if (shown.menu) shown.menu->unwatch(shown.watch);
  shown.menu.reset();
}

void MenuBars::set_window_menu(Window& window, std::shared_ptr<PageMenu> menu) {
  // The bar is set before any bookkeeping, so a throwing set_menu leaves the maps as they were.
  window.set_menu(menu->value());
  // The window now has its own bar, so app-menu refreshes must skip it.
  showing_app_menu_.erase(window.label());
  auto it = window_menus_.find(window.label());
  if (it != window_menus_.end()) {
    drop(it->second);
    it->second = show(std::move(menu));
  } else {
    window_menus_.emplace(window.label(), show(std::move(menu)));
  }
}

void MenuBars::set_app_menu(std::shared_ptr<PageMenu> menu) {
  if (app_menu_) drop(*app_menu_);
  app_menu_ = show(std::move(menu));
  const Menu bar = app_menu_->menu->value();
  for (const auto& w : app_.windows()) {
    // A window keeps its bar if it has a window menu, or a bar the app menu did not put there; a
    // window showing the old app menu takes the new one.
    const bool own = window_menus_.count(w->label()) || (w->has_menu() && !showing_app_menu_.count(w->label()));
    if (own) continue;
    w->set_menu(bar);
    showing_app_menu_.insert(w->label());
  }
}

void MenuBars::window_created(Window& window) {
  if (!app_menu_ || window.has_menu()) return;
  try {
    window.set_menu(app_menu_->menu->value());
    showing_app_menu_.insert(window.label());
  } catch (const std::exception& e) {
    log::warn(log::targets::shell, "app menu not shown on window {}: {}", window.label(), core::error_text(e));
  }
}

void MenuBars::window_gone(std::string_view label) {
  showing_app_menu_.erase(std::string(label));
  if (auto it = window_menus_.find(label); it != window_menus_.end()) {
    drop(it->second);
    window_menus_.erase(it);
  }
}

void MenuBars::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  app_.run_on_main_thread([weak = app_.weak_from_this(), this] {
    if (!weak.lock()) return;
    // Cleared before refresh, so changes made during the refresh schedule another pass.
    scheduled_ = false;
    refresh();
  });
}

void MenuBars::refresh() {
  // Taking the set empties it first, so changes made while refreshing wait for the next pass.
  const auto changed = std::exchange(changed_, {});
  auto put = [&](const std::string& label, const Menu& bar) {
    auto w = app_.window(label);
    // Windows closed since the change are skipped.
    if (!w) return;
    try {
      w->set_menu(bar);
    } catch (const std::exception& e) {
      log::warn(log::targets::shell, "menu bar of window {} not updated: {}", label, core::error_text(e));
    }
  };
  for (const auto& [label, shown] : window_menus_)
    if (changed.count(shown.menu.get())) put(label, shown.menu->value());
  if (app_menu_ && changed.count(app_menu_->menu.get())) {
    const Menu bar = app_menu_->menu->value();
    for (const auto& label : showing_app_menu_) put(label, bar);
  }
}

}  // namespace mirvak::shell::detail
