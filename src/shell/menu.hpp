#pragma once

// A menu as the program describes it: items, check items, separators, the About item and
// submenus. The backends build the platform's menus from it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.hpp"

namespace mirvak::shell {

class AppHandle;

struct MenuEntry;

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;  // "Ctrl+Shift+Q", "F11"
  // Set: a check item, ticked (true) or not.
  std::optional<bool> checked;
  // Shown beside the label.
  std::optional<Image> icon;
  // Set: the activation runs this and reaches none of the program's menu handlers (the items a
  // page made answer to the page). Unset: the handlers get the id.
  std::function<void()> on_activate;
};

struct Submenu {
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> items;
};

// One entry of a menu: an item, a predefined separator or About item, or a submenu.
struct MenuEntry {
  enum class Kind { Item, Separator, About, Submenu };

  MenuEntry(MenuItem item);    // NOLINT(google-explicit-constructor): menus read as lists
  MenuEntry(Submenu submenu);  // NOLINT(google-explicit-constructor)
  static MenuEntry separator();
  // The platform's About item; it opens an about box of the application's name and version.
  static MenuEntry about(std::string label);

  Kind kind = Kind::Item;
  MenuItem item;                   // Item: all fields; About and Submenu: label (and enabled)
  std::vector<MenuEntry> children;  // Submenu only

 private:
  MenuEntry() = default;
};

struct Menu {
  std::vector<MenuEntry> items;
};

// Every menu event of the application (window menus and tray menus alike), with the item id.
using MenuEventHandler = std::function<void(AppHandle&, const std::string& id)>;

}  // namespace mirvak::shell
