// The menu commands: pages make menus and their entries, change them, and show them as a
// window's or the application's menu bar or as a popup. What a page made answers to that page:
// the activation of its item is the event "menu:activated" {"id"} to the web view that made it.

#include <cmath>
#include <variant>

#include "shell/framework/page_menus.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {
namespace {

// An entry as a page describes it: the id of an entry it made before, or a new one. A new entry
// is a predefined one (`item`), a submenu (`items`), a check item (`checked`), an item with an
// icon (`icon`, an image's id) or a plain item.
struct EntrySpec {
  // These are the two built-in entries a page can name in `item`.
  enum class Predefined { Separator, About };
  // This is set only when the page sent a number instead of an object: the resource id of an entry
  // it made before, to be reused as it is.
  std::optional<ResourceId> rid;
  std::optional<std::string> id;
  std::optional<std::string> text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  std::optional<bool> checked;
  std::optional<ResourceId> icon;
  // When present, even as an empty list, it makes the entry a submenu; nested specs decode
  // recursively.
  std::optional<std::vector<EntrySpec>> items;
  std::optional<Predefined> item;
};

// One entry or a list of them.
struct EntryList {
  // A single entry is wrapped, so the same key accepts either one entry or an array of them.
  std::vector<EntrySpec> entries;
};

struct PopupAt {
  // These are plain doubles from the page; menu.popup rounds them to whole physical pixels.
  double x = 0, y = 0;
};

}  // namespace
}  // namespace mirvak::shell::detail

namespace mirvak::core {

using mirvak::shell::detail::EntryList;
using mirvak::shell::detail::EntrySpec;
using mirvak::shell::detail::PopupAt;

template <>
struct Decoder<EntrySpec::Predefined> {
  static EntrySpec::Predefined decode(const RawValue& value) {
    static const Variants<EntrySpec::Predefined> kinds{{"separator", EntrySpec::Predefined::Separator},
                                                       {"about", EntrySpec::Predefined::About}};
    return kinds.decode(value);
  }
};

template <>
struct Decoder<EntrySpec> {
  static EntrySpec decode(const RawValue& value) {
    // A number is read as an existing entry's resource id, so no other field can go with it. Its
    // sign and range are left to the ResourceId decoder.
    if (value.kind() == RawValue::Kind::Unsigned || value.kind() == RawValue::Kind::Signed) {
      EntrySpec out;
      out.rid = core::decode<shell::ResourceId>(value);
      return out;
    }
    // Built once, on first use. enabled defaults to true, so {} decodes to an enabled plain item
    // with no text.
    static const Record<EntrySpec> spec = Record<EntrySpec>("MenuEntry")
                                              .field("id", &EntrySpec::id)
                                              .field("text", &EntrySpec::text)
                                              .field("enabled", &EntrySpec::enabled, true)
                                              .field("accelerator", &EntrySpec::accelerator)
                                              .field("checked", &EntrySpec::checked)
                                              .field("icon", &EntrySpec::icon)
                                              .field("items", &EntrySpec::items)
                                              .field("item", &EntrySpec::item);
    // The numeric case returned above, so strings, booleans, arrays and null reach invalid_type
    // here.
    if (!value.is_object()) invalid_type(value, "an entry's id or an object");
    return spec.decode(value);
  }
};

template <>
struct Decoder<EntryList> {
  static EntryList decode(const RawValue& value) {
    // An array decodes element by element. Anything else is one entry, so "items": 5 means the
    // single existing entry 5.
    if (value.is_array()) return EntryList{core::decode<std::vector<EntrySpec>>(value)};
    return EntryList{{core::decode<EntrySpec>(value)}};
  }
};

template <>
struct Decoder<PopupAt> {
  static PopupAt decode(const RawValue& value) {
    static const Record<PopupAt> spec = Record<PopupAt>("Position").field("x", &PopupAt::x).field("y", &PopupAt::y);
    return spec.decode(value);
  }
};

}  // namespace mirvak::core

namespace mirvak::shell::detail {
namespace {

using core::Error;
using oj = nlohmann::ordered_json;

// Sent only to the web view that made the item, with payload {"id": <the item's id>}.
constexpr std::string_view kActivatedEvent = "menu:activated";

// Ids of entries and menus the page did not name; main thread only.
std::string next_id(std::string_view prefix) {
  // One counter serves every prefix, so ids run item-1, menu-2, item-3 across kinds. It is not
  // synchronized, hence main thread only.
  static std::uint64_t next = 1;
  return std::string(prefix) + "-" + std::to_string(next++);
}

// Makes the page's entries, each a resource of the calling web view. On failure none of those
// made so far stays.
class EntryMaker {
 public:
  // The sink holds the application only weakly, so items do not keep it alive, and once it is gone
  // a click sends nothing. The event is addressed by the creating web view's label, captured here.
  EntryMaker(AppCore& app, CallArguments& args) : app_(app), owner_(args.call().window_label) {
    sink_ = [weak = std::weak_ptr<AppHandle>(app.shared()), owner = owner_](const std::string& id) {
      if (auto a = weak.lock()) a->emit_json_text_to(owner, kActivatedEvent, core::page_json_text(oj{{"id", id}}));
    };
  }
  // Rollback: every resource still listed in made_ is closed. An exception part way through
  // building therefore leaves none of the new entries registered, unless keep emptied the list
  // after the caller's insert succeeded.
  ~EntryMaker() {
    for (ResourceId rid : made_) {
      try {
        app_.resources().close(rid);
      } catch (const Error&) {
        // already gone
      }
    }
  }
  // What was made stays.
  void keep() { made_.clear(); }

  // Specs are made in order. If one throws, those already made are still in made_, and the
  // destructor closes them.
  std::vector<std::shared_ptr<MenuNode>> make(const std::vector<EntrySpec>& specs) {
    std::vector<std::shared_ptr<MenuNode>> out;
    for (const auto& s : specs) out.push_back(make(s));
    return out;
  }

  ResourceId add(std::shared_ptr<Resource> r) {
    // Each new node is recorded the moment it is registered, before its children are made, so a
    // later failure can find it.
    const ResourceId rid = app_.resources().add(owner_, std::move(r));
    made_.push_back(rid);
    return rid;
  }

 private:
  std::shared_ptr<MenuNode> make(const EntrySpec& s) {
    // An existing entry is returned as it is and not added to made_, so a rollback leaves it in
    // place.
    if (s.rid) return app_.resources().get<MenuNode>(*s.rid);
    // value_or evaluates next_id even when the page named the entry, so the counter advances for
    // every new entry.
    const std::string id = s.id.value_or(next_id("item"));
    // `item` is checked before `items`, so a spec with both becomes the predefined entry and its
    // `items` are ignored.
    if (s.item) {
      auto node = *s.item == EntrySpec::Predefined::Separator
                      ? PageMenuItem::separator(id)
                      : PageMenuItem::about(id, s.text.value_or("About " + app_.config().product_name));
      node->set_rid(add(node));
      return node;
    }
    if (s.items) {
      // The submenu is registered before its children are made, so if a child fails, the submenu
      // is rolled back with them.
      auto sub = std::make_shared<PageSubmenu>(id, s.text.value_or(""), s.enabled);
      sub->set_rid(add(sub));
      sub->insert(0, make(*s.items));
      return sub;
    }
    PageMenuItem::Options o;
    o.id = id;
    o.text = s.text.value_or("");
    o.enabled = s.enabled;
    o.accelerator = s.accelerator;
    o.checked = s.checked;
    // The icon is taken from the image resource named by that id at the moment the item is made.
    if (s.icon) o.icon = app_.resources().get<ImageResource>(*s.icon)->image;
    auto item = std::make_shared<PageMenuItem>(std::move(o), sink_);
    item->set_rid(add(item));
    return item;
  }

  AppCore& app_;
  std::string owner_;
  MenuActivationSink sink_;
  std::vector<ResourceId> made_;
};

// Names an entry in answers: its resource id, the page's id and its kind name.
oj entry_json(const MenuNode& n) { return oj{{"rid", n.rid()}, {"id", n.id()}, {"kind", n.kind_name()}}; }

std::shared_ptr<MenuContainer> menu_arg(AppCore& app, CallArguments& args) {
  return app.resources().get<MenuContainer>(args.required<ResourceId>("rid"));
}

std::shared_ptr<MenuNode> entry_arg(AppCore& app, CallArguments& args, std::string_view key = "rid") {
  return app.resources().get<MenuNode>(args.required<ResourceId>(key));
}

// Check marks, accelerators and icons belong to items; a submenu has none of them.
PageMenuItem& item_of(MenuNode& node, std::string_view what) {
  // Only PageMenuItem nodes have these. For a submenu with rid 7, the error reads "menu item 7 has
  // no check mark".
  auto* item = dynamic_cast<PageMenuItem*>(&node);
  if (!item) throw Error("menu item " + std::to_string(node.rid()) + " " + std::string(what));
  return *item;
}

// Puts the entries of `items` at the position that `where` gives for the menu.
template <typename Where>
oj put_entries(AppCore& app, CallArguments& args, Where where) {
  // The menu, the entries and the position are all read before the maker exists, so a bad argument
  // creates no resources.
  auto menu = menu_arg(app, args);
  const auto specs = args.required<EntryList>("items");
  const std::size_t position = where(*menu, args);
  EntryMaker maker(app, args);
  // If insert throws, the maker's destructor closes the new entries; keep runs only after insert
  // succeeded.
  menu->insert(position, maker.make(specs.entries));
  maker.keep();
  return nullptr;
}

// The menu resource is registered through the maker too, so a failing entry closes the new menu as
// well.
oj new_menu(AppCore& app, CallArguments& args, std::vector<EntrySpec> specs, std::string id) {
  EntryMaker maker(app, args);
  auto menu = std::make_shared<PageMenuResource>(std::move(id));
  const ResourceId rid = maker.add(menu);
  menu->insert(0, maker.make(specs));
  maker.keep();
  // The answer is the menu's resource id and its id, for example {"rid": 12, "id": "menu-3"} when
  // the page gave no id.
  return oj{{"rid", rid}, {"id", menu->id()}};
}

EntrySpec plain(std::string id, std::string text) {
  EntrySpec s;
  s.id = std::move(id);
  s.text = std::move(text);
  return s;
}

EntrySpec predefined(EntrySpec::Predefined p) {
  EntrySpec s;
  s.item = p;
  return s;
}

EntrySpec submenu(std::string text, std::vector<EntrySpec> items) {
  EntrySpec s;
  s.text = std::move(text);
  s.items = std::move(items);
  return s;
}

// A desktop's usual bar. Every entry is the page's: choosing one only tells the page, except
// About, which opens the application's about box.
std::vector<EntrySpec> default_bar() {
  using P = EntrySpec::Predefined;
  // Only quit, minimize, maximize and close carry fixed ids. The three submenus, the separator and
  // About get generated item-N ids.
  return {
      submenu("File", {plain("quit", "Quit")}),
      submenu("Window", {plain("minimize", "Minimize"), plain("maximize", "Maximize"), predefined(P::Separator),
                         plain("close", "Close Window")}),
      submenu("Help", {predefined(P::About)}),
  };
}

}  // namespace

void add_menu_commands(FrameworkTable& m) {
  m["menu.new"] = [](AppCore& app, CallArguments& args) {
    // Without items the menu starts empty; without an id it is named menu-N from the shared
    // counter.
    auto specs = args.optional<EntryList>("items").value_or(EntryList{});
    return new_menu(app, args, std::move(specs.entries), args.optional<std::string>("id").value_or(next_id("menu")));
  };
  m["menu.create_default"] = [](AppCore& app, CallArguments& args) {
    // No arguments are read; the result is always the File, Window and Help bar above.
    return new_menu(app, args, default_bar(), next_id("menu"));
  };

  m["menu.append"] = [](AppCore& app, CallArguments& args) {
    // Appending inserts at the current entry count, which is the end of the menu.
    return put_entries(app, args, [](MenuContainer& menu, CallArguments&) { return menu.entries().size(); });
  };
  m["menu.prepend"] = [](AppCore& app, CallArguments& args) {
    return put_entries(app, args, [](MenuContainer&, CallArguments&) { return std::size_t{0}; });
  };
  m["menu.insert"] = [](AppCore& app, CallArguments& args) {
    // The position is read last, inside put_entries, so a missing position is reported only once
    // rid and items are valid.
    return put_entries(app, args,
                       [](MenuContainer&, CallArguments& a) { return std::size_t{a.required<std::uint32_t>("position")}; });
  };
  m["menu.remove"] = [](AppCore& app, CallArguments& args) {
    auto menu = menu_arg(app, args);
    // The menu comes in `rid` and the entry to remove in `item`.
    auto entry = entry_arg(app, args, "item");
    // An entry that is not in this menu is an error, not a no-op; the message repeats the menu's
    // rid.
    if (!menu->remove(*entry))
      throw Error("menu item " + std::to_string(entry->rid()) + " is not in menu " +
                  std::to_string(args.required<ResourceId>("rid")));
    return oj(nullptr);
  };
  m["menu.remove_at"] = [](AppCore& app, CallArguments& args) {
    auto menu = menu_arg(app, args);
    // When remove_at gives no entry, the answer is null; otherwise it is the removed entry's rid,
    // id and kind.
    auto removed = menu->remove_at(args.required<std::uint32_t>("position"));
    return removed ? entry_json(*removed) : oj(nullptr);
  };
  m["menu.items"] = [](AppCore& app, CallArguments& args) {
    oj out = oj::array();
    for (const auto& e : menu_arg(app, args)->entries()) out.push_back(entry_json(*e));
    return out;
  };
  m["menu.get"] = [](AppCore& app, CallArguments& args) {
    auto menu = menu_arg(app, args);
    // The lookup uses the page's id string, not a resource id; when nothing matches, the answer is
    // null.
    auto found = menu->find(args.required<std::string>("id"));
    return found ? entry_json(*found) : oj(nullptr);
  };

  m["menu.text"] = [](AppCore& app, CallArguments& args) { return oj(entry_arg(app, args)->text()); };
  m["menu.set_text"] = [](AppCore& app, CallArguments& args) {
    auto entry = entry_arg(app, args);
    entry->set_text(args.required<std::string>("text"));
    return oj(nullptr);
  };
  m["menu.is_enabled"] = [](AppCore& app, CallArguments& args) { return oj(entry_arg(app, args)->enabled()); };
  m["menu.set_enabled"] = [](AppCore& app, CallArguments& args) {
    auto entry = entry_arg(app, args);
    entry->set_enabled(args.required<bool>("enabled"));
    return oj(nullptr);
  };
  m["menu.is_checked"] = [](AppCore& app, CallArguments& args) {
    auto entry = entry_arg(app, args);
    // A node that is not a PageMenuItem fails here instead of answering false.
    return oj(item_of(*entry, "has no check mark").checked());
  };
  m["menu.set_checked"] = [](AppCore& app, CallArguments& args) {
    auto entry = entry_arg(app, args);
    const bool checked = args.required<bool>("checked");
    item_of(*entry, "has no check mark").set_checked(checked);
    return oj(nullptr);
  };
  m["menu.set_accelerator"] = [](AppCore& app, CallArguments& args) {
    auto entry = entry_arg(app, args);
    // An accelerator that is absent or null reaches the item as no accelerator.
    auto accelerator = args.optional<std::string>("accelerator");
    item_of(*entry, "takes no accelerator").set_accelerator(std::move(accelerator));
    return oj(nullptr);
  };
  m["menu.set_icon"] = [](AppCore& app, CallArguments& args) {
    auto entry = entry_arg(app, args);
    std::optional<Image> icon;
    // An icon that is absent or null means no icon; an id that is given must name an image
    // resource.
    if (auto rid = args.optional<ResourceId>("icon")) icon = app.resources().get<ImageResource>(*rid)->image;
    item_of(*entry, "takes no icon").set_icon(std::move(icon));
    return oj(nullptr);
  };

  m["menu.popup"] = [](AppCore& app, CallArguments& args) {
    auto menu = menu_arg(app, args);
    auto w = target_window(app, args, "window");
    std::optional<PhysicalPosition> at;
    // Rounded to the nearest integer, halves away from zero: x 10.5 becomes 11 and y -2.5 becomes
    // -3. Without `at`, no position is passed to the window.
    if (auto p = args.optional<PopupAt>("at"))
      at = PhysicalPosition{static_cast<std::int32_t>(std::lround(p->x)), static_cast<std::int32_t>(std::lround(p->y))};
    w->popup_menu(menu->value(), at);
    return oj(nullptr);
  };
  m["menu.set_as_window_menu"] = [](AppCore& app, CallArguments& args) {
    auto menu = menu_arg(app, args);
    auto w = target_window(app, args, "window");
    // The window comes from the `window` argument through target_window, and the menu is handed on
    // as the shared resource.
    app.menu_bars().set_window_menu(*w, menu);
    return oj(nullptr);
  };
  m["menu.set_as_app_menu"] = [](AppCore& app, CallArguments& args) {
    app.menu_bars().set_app_menu(menu_arg(app, args));
    return oj(nullptr);
  };
  // The application and window menus of another platform's menu bar: nothing to do here.
  m["menu.set_as_help_menu_for_nsapp"] = [](AppCore&, CallArguments&) { return oj(nullptr); };
  // Both names are accepted and answer null, so pages written for that platform do not get a
  // not-found rejection.
  m["menu.set_as_windows_menu_for_nsapp"] = [](AppCore&, CallArguments&) { return oj(nullptr); };
}

}  // namespace mirvak::shell::detail
