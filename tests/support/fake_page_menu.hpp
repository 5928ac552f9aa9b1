#pragma once

// A page menu as the menu commands would make it, for tests of those who show page menus: it
// answers a fixed menu, and the test changes it and fires its watchers.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/framework/page_menu.hpp"

namespace mirvak::test {

class FakePageMenu final : public shell::detail::PageMenu {
 public:
  explicit FakePageMenu(shell::Menu menu) : menu_(std::move(menu)) {}

  shell::Menu value() const override { return menu_; }
  shell::ListenerId watch(std::function<void()> changed) override {
    watchers_.emplace(next_, std::move(changed));
    return next_++;
  }
  void unwatch(shell::ListenerId id) override { watchers_.erase(id); }

  // The menu becomes `menu`; every watcher is told.
  void change(shell::Menu menu) {
    menu_ = std::move(menu);
    auto now = watchers_;
    for (auto& [id, fn] : now) fn();
  }
  std::size_t watchers() const { return watchers_.size(); }

 private:
  shell::Menu menu_;
  std::map<shell::ListenerId, std::function<void()>> watchers_;
  shell::ListenerId next_ = 1;
};

// A menu of plain items with these ids, labelled "Item {id}".
inline shell::Menu plain_menu(const std::vector<std::string>& ids) {
  shell::Menu m;
  for (const auto& id : ids) m.items.emplace_back(shell::MenuItem{id, "Item " + id, true, std::nullopt});
  return m;
}

}  // namespace mirvak::test
