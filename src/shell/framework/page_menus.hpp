#pragma once

// The menus pages make: a menu holds entries (items, check items, items with an icon, the
// predefined separator and About item, submenus), and a submenu is both an entry and a menu of
// its own. An entry may sit in several menus at once; a change to it reaches every menu that
// holds it, at any depth, and their watchers. The activation of an item goes to the sink it was
// made with (the page that made it), never to the program's menu handlers. Main thread only.
//
// Uses: the menu commands build and change them; window menu bars, popups and tray icons show
// them through PageMenu.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/framework/page_menu.hpp"

namespace mirvak::shell::detail {

class MenuContainer;

enum class MenuNodeKind { Item, Check, Icon, Separator, About, Submenu };

// Where an item's activation goes: its id.
using MenuActivationSink = std::function<void(const std::string& id)>;

// An entry of a page's menu; every entry is a resource of its own ("menu item").
class MenuNode {
 public:
  static constexpr std::string_view kKind = "menu item";
  virtual ~MenuNode();

  MenuNodeKind node_kind() const { return kind_; }
  // Its name in replies: "item", "check", "icon", "separator", "about", "submenu".
  std::string_view kind_name() const;
  const std::string& id() const { return id_; }
  // The resource id the page knows it by.
  ResourceId rid() const { return rid_; }
  void set_rid(ResourceId rid) { rid_ = rid; }

  const std::string& text() const { return text_; }
  void set_text(std::string text);
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled);

  // The entry as it stands now.
  virtual MenuEntry entry() const = 0;
  // The submenu this is, or null.
  virtual MenuContainer* as_container() { return nullptr; }

 protected:
  MenuNode(MenuNodeKind kind, std::string id, std::string text, bool enabled);
  // Every menu that holds this entry hears of the change.
  void notify() const;

 private:
  friend class MenuContainer;
  MenuNodeKind kind_;
  std::string id_;
  std::string text_;
  bool enabled_;
  ResourceId rid_ = 0;
  std::vector<MenuContainer*> parents_;  // once per place the entry holds
};

// A page's menu or submenu: its entries in order.
class MenuContainer : public PageMenu {
 public:
  ~MenuContainer() override;

  const std::vector<std::shared_ptr<MenuNode>>& entries() const { return entries_; }
  // At `position` (0 .. the number of entries), in order. Throws Error for a position beyond the
  // end or a submenu put inside itself; nothing is inserted then.
  void insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& nodes);
  // The entry at that position, out of this menu; null when there is none.
  std::shared_ptr<MenuNode> remove_at(std::size_t position);
  // The first place that entry holds here; false when it holds none.
  bool remove(const MenuNode& node);
  // The entry of that id, depth first; null when none.
  std::shared_ptr<MenuNode> find(std::string_view id) const;
  // Whether this menu holds `menu` at any depth.
  bool holds(const MenuContainer& menu) const;

  Menu value() const override;
  ListenerId watch(std::function<void()> changed) override;
  void unwatch(ListenerId id) override;

 protected:
  // The entries or one of them changed: the watchers run.
  virtual void changed();

 private:
  friend class MenuNode;
  std::vector<MenuEntry> entry_values() const;

  std::vector<std::shared_ptr<MenuNode>> entries_;
  std::map<ListenerId, std::function<void()>> watchers_;
  ListenerId next_watch_ = 1;
};

// A menu made by `menu.new` or `menu.create_default`.
class PageMenuResource final : public MenuContainer {
 public:
  explicit PageMenuResource(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// An item, check item, item with an icon, separator or About item.
class PageMenuItem final : public Resource, public MenuNode, public std::enable_shared_from_this<PageMenuItem> {
 public:
  struct Options {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
    std::optional<bool> checked;  // set: a check item
    std::optional<Image> icon;    // set: an item with an icon
  };
  PageMenuItem(Options options, MenuActivationSink sink);
  static std::shared_ptr<PageMenuItem> separator(std::string id);
  static std::shared_ptr<PageMenuItem> about(std::string id, std::string text);

  std::string_view kind() const override { return kKind; }

  const std::optional<std::string>& accelerator() const { return accelerator_; }
  void set_accelerator(std::optional<std::string> accelerator);
  // Check items only (others throw Error).
  bool checked() const;
  void set_checked(bool checked);
  // Items and items with an icon only (others throw Error); none takes the icon away.
  void set_icon(std::optional<Image> icon);

  MenuEntry entry() const override;
  // As the user's choice: a check item changes its tick, then the sink hears of it.
  void activate();

 private:
  PageMenuItem(MenuNodeKind kind, std::string id, std::string text);
  core::Error refused(std::string_view what) const;

  std::optional<std::string> accelerator_;
  bool checked_ = false;
  std::optional<Image> icon_;
  MenuActivationSink sink_;
};

// A submenu: an entry whose entries open beside it.
class PageSubmenu final : public MenuContainer, public MenuNode {
 public:
  static constexpr std::string_view kKind = MenuNode::kKind;
  PageSubmenu(std::string id, std::string text, bool enabled);
  std::string_view kind() const override { return "submenu"; }
  MenuEntry entry() const override;
  MenuContainer* as_container() override { return this; }

 protected:
  void changed() override;
};

}  // namespace mirvak::shell::detail
