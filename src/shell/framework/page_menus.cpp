/*
 * Implements page menu entries and the menus that hold them. Each node keeps a list of parent
 * containers, and a change to a node calls changed() on each parent, which runs that menu's
 * watchers. A submenu passes its own change on to its parents, so an edit at any depth reaches the
 * top-level watchers. insert and remove_at keep entries_ and each node's parents_ in step. value()
 * and entry() build a fresh Menu snapshot on each call, and an item's activation toggles a check
 * item before passing the id to its sink.
 */
#include "shell/framework/page_menus.hpp"

#include <algorithm>

namespace mirvak::shell::detail {

using core::Error;

// ---------------------------------------------------------------- entries

MenuNode::MenuNode(MenuNodeKind kind, std::string id, std::string text, bool enabled)
    : kind_(kind), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

MenuNode::~MenuNode() = default;

std::string_view MenuNode::kind_name() const {
  switch (kind_) {
    case MenuNodeKind::Check: return "check";
    case MenuNodeKind::Icon: return "icon";
    case MenuNodeKind::Separator: return "separator";
    case MenuNodeKind::About: return "about";
    case MenuNodeKind::Submenu: return "submenu";
    case MenuNodeKind::Item:
    // Item, and any value outside the listed kinds, reports as "item".
    default: return "item";
  }
}

void MenuNode::set_text(std::string text) {
  text_ = std::move(text);
  notify();
}

void MenuNode::set_enabled(bool enabled) {
  enabled_ = enabled;
  notify();
}

void MenuNode::notify() const {
  // A watcher may change the menus; walk a copy.
  const auto parents = parents_;
  for (MenuContainer* p : parents) p->changed();
}

PageMenuItem::PageMenuItem(Options o, MenuActivationSink sink)
    : MenuNode(o.checked ? MenuNodeKind::Check : o.icon ? MenuNodeKind::Icon : MenuNodeKind::Item, std::move(o.id),
               std::move(o.text), o.enabled),
      accelerator_(std::move(o.accelerator)),
      checked_(o.checked.value_or(false)),
      icon_(std::move(o.icon)),
      sink_(std::move(sink)) {
  // When both checked and icon are set, the kind is Check and the throw means no item is made.
  if (o.checked && icon_) throw Error("a check item has no icon");
}

PageMenuItem::PageMenuItem(MenuNodeKind kind, std::string id, std::string text)
    : MenuNode(kind, std::move(id), std::move(text), true) {}

std::shared_ptr<PageMenuItem> PageMenuItem::separator(std::string id) {
  // Plain new rather than make_shared, because this constructor is private.
  return std::shared_ptr<PageMenuItem>(new PageMenuItem(MenuNodeKind::Separator, std::move(id), ""));
}

std::shared_ptr<PageMenuItem> PageMenuItem::about(std::string id, std::string text) {
  return std::shared_ptr<PageMenuItem>(new PageMenuItem(MenuNodeKind::About, std::move(id), std::move(text)));
}

Error PageMenuItem::refused(std::string_view what) const {
  return Error("menu item " + std::to_string(rid()) + " " + std::string(what));
}

void PageMenuItem::set_accelerator(std::optional<std::string> accelerator) {
  if (node_kind() == MenuNodeKind::Separator || node_kind() == MenuNodeKind::About)
    throw refused("takes no accelerator");
  accelerator_ = std::move(accelerator);
  notify();
}

bool PageMenuItem::checked() const {
  if (node_kind() != MenuNodeKind::Check) throw refused("has no check mark");
  return checked_;
}

void PageMenuItem::set_checked(bool checked) {
  if (node_kind() != MenuNodeKind::Check) throw refused("has no check mark");
  checked_ = checked;
  notify();
}

void PageMenuItem::set_icon(std::optional<Image> icon) {
  // Check items, separators and About items are refused; clearing the icon of an Icon item leaves
  // its kind as Icon.
  if (node_kind() != MenuNodeKind::Item && node_kind() != MenuNodeKind::Icon) throw refused("takes no icon");
  icon_ = std::move(icon);
  notify();
}

MenuEntry PageMenuItem::entry() const {
  switch (node_kind()) {
    case MenuNodeKind::Separator: return MenuEntry::separator();
    case MenuNodeKind::About: return MenuEntry::about(text());
    default: break;
  }
  // Separators and About items have already returned, with no id, state or handler.
  MenuItem item;
  item.id = id();
  item.label = text();
  item.enabled = enabled();
  item.accelerator = accelerator_;
  if (node_kind() == MenuNodeKind::Check) item.checked = checked_;
  item.icon = icon_;
  // Choosing the item changes it (a check mark), whatever the menu was asked for.
  std::weak_ptr<PageMenuItem> weak = std::const_pointer_cast<PageMenuItem>(shared_from_this());
  item.on_activate = [weak] {
    if (auto self = weak.lock()) self->activate();
  };
  return item;
}

void PageMenuItem::activate() {
  // The toggle goes through set_checked, so the watchers hear of it before the sink runs.
  if (node_kind() == MenuNodeKind::Check) set_checked(!checked_);
  if (sink_) sink_(id());
}

PageSubmenu::PageSubmenu(std::string id, std::string text, bool enabled)
    : MenuNode(MenuNodeKind::Submenu, std::move(id), std::move(text), enabled) {}

MenuEntry PageSubmenu::entry() const {
  Submenu s;
  s.label = text();
  s.enabled = enabled();
  s.items = value().items;
  return s;
}

void PageSubmenu::changed() {
  // Runs this submenu's own watchers first, then tells each parent through notify, so the change
  // climbs to every holder.
  MenuContainer::changed();
  notify();
}

// ---------------------------------------------------------------- menus

MenuContainer::~MenuContainer() {
  // Each place an entry holds here removes one parent record, so an entry that survives never
  // notifies a destroyed menu.
  for (const auto& e : entries_) {
    auto& ps = e->parents_;
    if (auto it = std::find(ps.begin(), ps.end(), this); it != ps.end()) ps.erase(it);
  }
}

bool MenuContainer::holds(const MenuContainer& menu) const {
  for (const auto& e : entries_) {
    MenuContainer* sub = e->as_container();
    // A depth-first search through the submenus; insert uses it to refuse cycles.
    if (sub && (sub == &menu || sub->holds(menu))) return true;
  }
  return false;
}

void MenuContainer::insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& nodes) {
  // Position equal to the size appends: with 3 entries, 3 appends and 4 throws.
  if (position > entries_.size())
    throw Error("position " + std::to_string(position) + " is out of range: the menu has " +
                std::to_string(entries_.size()) + " items");
  // Every node is checked before any is inserted, so a refusal leaves the menu unchanged.
  for (const auto& n : nodes) {
    MenuContainer* sub = n->as_container();
    if (sub && (sub == this || sub->holds(*this)))
      throw Error("submenu " + std::to_string(n->rid()) + " cannot be put inside itself");
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), nodes.begin(), nodes.end());
  // One parent record per insertion, so an entry placed twice here is recorded twice and each
  // removal drops one record.
  for (const auto& n : nodes) n->parents_.push_back(this);
  // A single notification covers the whole batch.
  changed();
}

std::shared_ptr<MenuNode> MenuContainer::remove_at(std::size_t position) {
  // Out of range gives null rather than an error.
  if (position >= entries_.size()) return nullptr;
  auto node = entries_[position];
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  auto& ps = node->parents_;
  if (auto it = std::find(ps.begin(), ps.end(), this); it != ps.end()) ps.erase(it);
  changed();
  return node;
}

bool MenuContainer::remove(const MenuNode& node) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.get() == &node; });
  if (it == entries_.end()) return false;
  // Only the first occurrence is removed.
  remove_at(static_cast<std::size_t>(it - entries_.begin()));
  return true;
}

std::shared_ptr<MenuNode> MenuContainer::find(std::string_view id) const {
  for (const auto& e : entries_) {
    // An entry's own id is checked before its submenu is searched, so the first match in
    // depth-first order wins.
    if (e->id() == id) return e;
    if (MenuContainer* sub = e->as_container())
      if (auto found = sub->find(id)) return found;
  }
  return nullptr;
}

std::vector<MenuEntry> MenuContainer::entry_values() const {
  std::vector<MenuEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->entry());
  return out;
}

Menu MenuContainer::value() const { return Menu{entry_values()}; }

ListenerId MenuContainer::watch(std::function<void()> changed) {
  // Ids count up from 1 for each menu.
  const ListenerId id = next_watch_++;
  watchers_.emplace(id, std::move(changed));
  return id;
}

void MenuContainer::unwatch(ListenerId id) { watchers_.erase(id); }

void MenuContainer::changed() {
  // Works on a copy, so a watcher that watches or unwatches during the call cannot break the loop.
  const auto watchers = watchers_;
  for (const auto& [id, fn] : watchers) fn();
}

}  // namespace mirvak::shell::detail
