#pragma once

// Which page menus the windows show as their menu bars, kept in step with the menus. A window
// menu is one window's own bar. The app menu is the bar of every window, present and later,
// that has no bar of its own: neither a window menu nor one the program set (the main window's
// menu stays until a window menu replaces it). When a shown menu changes, the windows showing it
// get the new menu bar once the current work on the main thread is done. Main thread only.
//
// Uses: the application core owns one; the menu commands set the menus; the core tells it of
// windows made and gone.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shell/framework/page_menu.hpp"

namespace mirvak::shell::detail {

class MenuBars {
 public:
  explicit MenuBars(AppHandle& app) : app_(app) {}
  ~MenuBars();
  MenuBars(const MenuBars&) = delete;
  MenuBars& operator=(const MenuBars&) = delete;

  // Throws what the window's set_menu throws; the window keeps its bar then.
  void set_window_menu(Window& window, std::shared_ptr<PageMenu> menu);
  // Shown on every window without a bar of its own. Throws what a window's set_menu throws
  // (the windows shown before keep the new menu).
  void set_app_menu(std::shared_ptr<PageMenu> menu);

  void window_created(Window& window);
  void window_gone(std::string_view label);

 private:
  struct Shown {
    std::shared_ptr<PageMenu> menu;
    ListenerId watch = 0;
  };
  Shown show(std::shared_ptr<PageMenu> menu);
  void drop(Shown& shown);
  // Queues one refresh for the changes made meanwhile.
  void schedule();
  // New bars for the windows showing a menu that changed.
  void refresh();

  AppHandle& app_;
  std::map<std::string, Shown, std::less<>> window_menus_;
  std::optional<Shown> app_menu_;
  std::set<std::string, std::less<>> showing_app_menu_;
  // The shown menus that changed since the last refresh.
  std::set<const PageMenu*> changed_;
  bool scheduled_ = false;
};

}  // namespace mirvak::shell::detail
