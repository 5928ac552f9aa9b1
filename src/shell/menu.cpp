/*
 * Builds menu entries: a submenu keeps its items as children and its label and enabled flag in
 * item, while separator and About entries carry only their kind and label.
 */
#include "shell/menu.hpp"

#include <utility>

namespace mirvak::shell {

MenuEntry::MenuEntry(MenuItem item) : kind(Kind::Item), item(std::move(item)) {}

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

}  // namespace mirvak::shell
