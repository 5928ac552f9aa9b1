#pragma once

// A menu a page made, as the menu commands build it and the tray and window commands show it.
// Its items can change after it is shown, so whoever shows it watches it and shows it again.
// Main thread only.

#include <functional>
#include <string_view>

#include "shell/menu.hpp"
#include "shell/resources.hpp"
#include "shell/window_event.hpp"

namespace mirvak::shell::detail {

class PageMenu : public Resource {
 public:
  static constexpr std::string_view kKind = "menu";
  std::string_view kind() const override { return kKind; }

  // The menu as it stands now, ready for a window's menu bar or a tray icon. The activation of
  // one of its items reaches the page that made it, not the program's menu handlers.
  virtual Menu value() const = 0;
  // `changed` runs after every change to the menu or to an item in it at any depth, until
  // unwatched.
  virtual ListenerId watch(std::function<void()> changed) = 0;
  virtual void unwatch(ListenerId id) = 0;
};

}  // namespace mirvak::shell::detail
