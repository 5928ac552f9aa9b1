// The menu commands against the headless backend, with the built-in grant: "main" shows a page
// of the application's own origin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

using headless::HeadlessApp;
using nlohmann::json;
using ::testing::ElementsAre;

// "label" for an item, "label[...]" for a submenu, "-" for a separator, "about:label"; a check
// item's label ends in " [x]" or " [ ]", a disabled entry's in " (off)".
std::string describe(const std::vector<MenuEntry>& entries) {
  // Separators and about entries use continue and so skip the (off) suffix; submenus and items
  // break to reach it, so a disabled submenu reads like Bill[...] (off).
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ", ";
    switch (e.kind) {
      case MenuEntry::Kind::Separator: out += "-"; continue;
      case MenuEntry::Kind::About: out += "about:" + e.item.label; continue;
      // Recursion describes the children inside brackets, so nesting stays visible in one line.
      case MenuEntry::Kind::Submenu: out += e.item.label + "[" + describe(e.children) + "]"; break;
      case MenuEntry::Kind::Item:
        out += e.item.label;
        // checked is optional: only check items get [x] or [ ], and plain items get neither.
        if (e.item.checked) out += *e.item.checked ? " [x]" : " [ ]";
        if (e.item.accelerator) out += " <" + *e.item.accelerator + ">";
        if (e.item.icon) out += " (icon)";
        break;
    }
    if (!e.item.enabled) out += " (off)";
  }
  return out;
}

struct MenuCommands : ::testing::Test {
  test::PrivateHome home;
  std::shared_ptr<HeadlessApp> app;
  std::vector<std::string> program_menu_ids;  // what the program's menu handler got

  MenuCommands() {
    Builder b;
    // Only the program's own menu items reach this handler; items of page menus come out as
    // menu:activated events.
    b.on_menu_event([this](AppHandle&, const std::string& id) { program_menu_ids.push_back(id); });
    app = headless::build(b, config::make_app_config());
  }

  Reply call(const std::string& name, const json& args = json::object()) { return app->invoke(name, args); }
  // A call that must succeed; its reply.
  json ok(const std::string& name, const json& args = json::object()) {
    const Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << ": " << r.text;
    // A failed call records the failure and returns null json instead of the reply.
    return r.ok ? json::parse(r.text) : json();
  }
  ResourceId make_menu(const json& items) { return ok("menu.new", {{"items", items}})["rid"].get<ResourceId>(); }
  // The rid of the entry of that id in the menu.
  ResourceId entry(ResourceId menu, const std::string& id) {
    return ok("menu.get", {{"rid", menu}, {"id", id}})["rid"].get<ResourceId>();
  }
  std::string items_of(ResourceId menu) {
    std::string out;
    // Each entry is written as id:kind followed by a space, so the expected strings end in a
    // space.
    for (const auto& i : ok("menu.items", {{"rid", menu}})) out += i["id"].get<std::string>() + ":" + i["kind"].get<std::string>() + " ";
    return out;
  }
  std::string bar(const std::string& label = "main") {
    // Reads the bar the headless window holds rather than the menu resource, so it shows only what
    // has been applied.
    const auto& m = app->headless_window(label)->menu();
    return m ? describe(m->items) : "(none)";
  }
};

// A top menu holding a submenu (an item with an accelerator, a separator and a disabled item), a
// check item made one by its checked key, and a plain item.
const json kTill = json::parse(R"([
  {"id": "order", "text": "Order", "items": [
    {"id": "new-order", "text": "New order", "accelerator": "Ctrl+N"},
    {"item": "separator"},
    {"id": "kitchen", "text": "Send to kitchen", "enabled": false}
  ]},
  {"id": "large", "text": "Large text", "checked": false},
  {"id": "tray-quit", "text": "Quit"}
])");

TEST_F(MenuCommands, NewMakesEveryEntryAResourceThePageCanFindAgain) {
  const Reply reply = call("menu.new", {{"id", "till"}, {"items", kTill}});
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto menu = json::parse(reply.text)["rid"].get<ResourceId>();
  // The reply echoes the id given to the menu beside its rid.
  EXPECT_EQ(reply.text, R"({"rid":)" + std::to_string(menu) + R"(,"id":"till"})");
  // large reports kind check because it has a checked key, even though the key is false.
  EXPECT_EQ(items_of(menu), "order:submenu large:check tray-quit:item ");

  // get looks through submenus; the rid it answers is the entry's own.
  const json found = ok("menu.get", {{"rid", menu}, {"id", "kitchen"}});
  EXPECT_EQ(found["kind"], "item");
  EXPECT_EQ(ok("menu.text", {{"rid", found["rid"]}}), "Send to kitchen");
  EXPECT_EQ(ok("menu.is_enabled", {{"rid", found["rid"]}}), false);
  const json order_items = ok("menu.items", {{"rid", entry(menu, "order")}});
  ASSERT_EQ(order_items.size(), 3u);
  EXPECT_EQ(order_items[1]["kind"], "separator");
  // The rid found through the top menu is the same entry the submenu lists at index 2.
  EXPECT_EQ(order_items[2]["rid"], found["rid"]);
  // An unknown id answers null rather than an error.
  EXPECT_EQ(ok("menu.get", {{"rid", menu}, {"id", "nowhere"}}), json(nullptr));

  // Entries without an id get one of their own; a menu without items is empty.
  const auto a = make_menu(json::array({{{"text", "A"}}, {{"text", "B"}}}));
  const json ids = ok("menu.items", {{"rid", a}});
  EXPECT_NE(ids[0]["id"], ids[1]["id"]);
  // menu.new with no arguments makes an empty menu.
  EXPECT_EQ(ok("menu.items", {{"rid", ok("menu.new")["rid"]}}), json::array());

  // An entry made before goes in by its rid; a submenu is a menu of its own.
  const auto large = entry(menu, "large");
  const auto order = entry(menu, "order");
  // Appending by rid adds the existing entry to order, yet large still appears in the top menu, so
  // one entry can sit in two menus.
  ok("menu.append", {{"rid", order}, {"items", large}});
  EXPECT_THAT(items_of(order), ::testing::EndsWith(" kitchen:item large:check "));
  EXPECT_EQ(items_of(menu), "order:submenu large:check tray-quit:item ");
}

TEST_F(MenuCommands, PositionsOfAppendPrependInsertAndRemove) {
  const auto menu = make_menu(json::array({{{"id", "b"}, {"text", "B"}}}));
  ok("menu.append", {{"rid", menu}, {"items", {{"id", "d"}, {"text", "D"}}}});
  ok("menu.prepend", {{"rid", menu}, {"items", json::array({{{"id", "a"}, {"text", "A"}}})}});
  // Positions count from 0 in the current list: after a, b, d, inserting at 2 puts c before d, and
  // position 4 equals the length, so e is appended.
  ok("menu.insert", {{"rid", menu}, {"position", 2}, {"items", {{"id", "c"}, {"text", "C"}}}});
  ok("menu.insert", {{"rid", menu}, {"position", 4}, {"items", {{"id", "e"}, {"text", "E"}}}});
  EXPECT_EQ(items_of(menu), "a:item b:item c:item d:item e:item ");

  // Beyond the end: refused, and none of the entries that call made is left behind.
  EXPECT_EQ(call("menu.insert", {{"rid", menu}, {"position", 6}, {"items", {{"id", "z"}, {"text", "Z"}}}}),
            (Reply{false, "position 6 is out of range: the menu has 5 items"}));
  const ResourceId next = make_menu(json::array());
  // Ids are handed out in turn (see the image tests), so next - 1 is the last id before the new
  // menu's; menu.text failing on it shows that no entry from the refused insert remains.
  EXPECT_FALSE(call("menu.text", {{"rid", next - 1}}).ok);
  // A negative position fails argument parsing as not a u32.
  EXPECT_EQ(call("menu.insert", {{"rid", menu}, {"position", -1}, {"items", json::array()}}),
            (Reply{false, "invalid args `position` for command `menu.insert`: expected u32"}));

  const json removed = ok("menu.remove_at", {{"rid", menu}, {"position", 4}});
  EXPECT_EQ(removed["id"], "e");
  // remove_at at a position that no longer holds an entry (4 in a list of 4) answers null, not an
  // error.
  EXPECT_EQ(ok("menu.remove_at", {{"rid", menu}, {"position", 4}}), json(nullptr));
  // The removed entry is still the page's: it can go back.
  ok("menu.prepend", {{"rid", menu}, {"items", removed["rid"]}});
  const auto c = entry(menu, "c");
  ok("menu.remove", {{"rid", menu}, {"item", c}});
  EXPECT_EQ(items_of(menu), "e:item a:item b:item d:item ");
  // Removing c a second time is an error that names both the item and the menu.
  EXPECT_EQ(call("menu.remove", {{"rid", menu}, {"item", c}}),
            (Reply{false, "menu item " + std::to_string(c) + " is not in menu " + std::to_string(menu)}));
}

TEST_F(MenuCommands, WrongKindsClosedIdsAndBadArgumentsAreRefused) {
  const auto menu = make_menu(kTill);
  const auto order = entry(menu, "order"), large = entry(menu, "large"), quit = entry(menu, "tray-quit");
  // The separator is the second entry of the Order submenu and has a rid of its own.
  const auto sep = ok("menu.items", {{"rid", order}})[1]["rid"].get<ResourceId>();
  // An image added straight to main's resources provides a rid of the wrong kind.
  const auto image = app->resources().add("main", std::make_shared<ImageResource>(Image{1, 1, {9, 9, 9, 255}}));
  const auto closed = make_menu(json::array());
  ok("resources.close", {{"rid", closed}});
  const auto r = [](ResourceId id) { return std::to_string(id); };

  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // Each case must fail with this exact message: wrong kinds name the offending rid, closed rids
  // answer not found wherever they appear, and a submenu appended into itself is caught.
  const std::vector<Case> cases = {
      {"menu.text", {{"rid", menu}}, "resource " + r(menu) + " is not a menu item"},
      {"menu.append", {{"rid", quit}, {"items", json::array()}}, "resource " + r(quit) + " is not a menu"},
      {"menu.items", {{"rid", image}}, "resource " + r(image) + " is not a menu"},
      {"menu.items", {{"rid", closed}}, "resource " + r(closed) + " not found"},
      {"menu.set_as_window_menu", {{"rid", closed}}, "resource " + r(closed) + " not found"},
      {"menu.append", {{"rid", menu}, {"items", closed}}, "resource " + r(closed) + " not found"},
      {"menu.append", {{"rid", menu}, {"items", menu}}, "resource " + r(menu) + " is not a menu item"},
      {"menu.append", {{"rid", menu}, {"items", {{"text", "Logo"}, {"icon", quit}}}}, "resource " + r(quit) + " is not an image"},
      {"menu.append", {{"rid", order}, {"items", order}}, "submenu " + r(order) + " cannot be put inside itself"},
      {"menu.is_checked", {{"rid", quit}}, "menu item " + r(quit) + " has no check mark"},
      {"menu.set_checked", {{"rid", order}, {"checked", true}}, "menu item " + r(order) + " has no check mark"},
      {"menu.set_accelerator", {{"rid", sep}, {"accelerator", "F2"}}, "menu item " + r(sep) + " takes no accelerator"},
      {"menu.set_icon", {{"rid", large}, {"icon", image}}, "menu item " + r(large) + " takes no icon"},
      {"menu.append", {{"rid", menu}, {"items", {{"checked", true}, {"icon", image}}}}, "a check item has no icon"},
      {"menu.text", json::object(), "command menu.text missing required key rid"},
      {"menu.set_enabled", {{"rid", quit}}, "command menu.set_enabled missing required key enabled"},
      {"menu.new", {{"items", "Quit"}},
       "invalid args `items` for command `menu.new`: expected an entry's id or an object"},
      {"menu.new", {{"items", {{"item", "clock"}}}},
       "invalid args `items` for command `menu.new`: expected `separator` or `about`"},
      {"menu.popup", {{"rid", menu}, {"window", "kitchen"}}, "window not found: kitchen"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), (Reply{false, c.error})) << c.name << " " << c.args.dump();
  // Nothing changed on the way.
  EXPECT_EQ(items_of(menu), "order:submenu large:check tray-quit:item ");
  // The popup case failed on its window lookup, so no popup was recorded.
  EXPECT_EQ(app->headless_window("main")->popups().size(), 0u);
}

TEST_F(MenuCommands, TextEnabledCheckedAndAcceleratorRoundTrip) {
  const auto menu = make_menu(kTill);
  const auto order = entry(menu, "order"), large = entry(menu, "large"), kitchen = entry(menu, "kitchen");
  struct Case {
    ResourceId rid;
    const char* set;
    json args;
    const char* get;
    json answer;
  };
  // set_text and set_enabled work on a submenu as they do on an item.
  const Case cases[] = {
      {kitchen, "menu.set_text", {{"text", "Fire"}}, "menu.text", "Fire"},
      {order, "menu.set_text", {{"text", "Bill"}}, "menu.text", "Bill"},
      {kitchen, "menu.set_enabled", {{"enabled", true}}, "menu.is_enabled", true},
      {order, "menu.set_enabled", {{"enabled", false}}, "menu.is_enabled", false},
      {large, "menu.set_checked", {{"checked", true}}, "menu.is_checked", true},
      {large, "menu.set_checked", {{"checked", false}}, "menu.is_checked", false},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["rid"] = c.rid;
    // Every setter answers null.
    EXPECT_EQ(call(c.set, args), (Reply{true, "null"})) << c.set;
    EXPECT_EQ(ok(c.get, {{"rid", c.rid}}), c.answer) << c.get;
  }
  const auto image = app->resources().add("main", std::make_shared<ImageResource>(Image{1, 1, {9, 9, 9, 255}}));
  ok("menu.set_accelerator", {{"rid", kitchen}, {"accelerator", "Ctrl+K"}});
  ok("menu.set_icon", {{"rid", entry(menu, "tray-quit")}, {"icon", image}});
  ok("menu.set_as_window_menu", {{"rid", menu}});
  // No pump before this read: set_as_window_menu applies the bar at once, including the changes
  // made before it.
  EXPECT_EQ(bar(), "Bill[New order <Ctrl+N>, -, Fire <Ctrl+K>] (off), Large text [ ], Quit (icon)");
  // A null accelerator and a missing icon clear them; unlike the bar set above, these changes
  // reach it only after pump.
  ok("menu.set_accelerator", {{"rid", kitchen}, {"accelerator", nullptr}});
  ok("menu.set_icon", {{"rid", entry(menu, "tray-quit")}});
  app->pump();
  EXPECT_EQ(bar(), "Bill[New order <Ctrl+N>, -, Fire] (off), Large text [ ], Quit");
}

TEST_F(MenuCommands, AShownMenuFollowsItsChangesAtAnyDepth) {
  const auto menu = make_menu(kTill);
  ok("menu.set_as_window_menu", {{"rid", menu}, {"window", "main"}});
  auto w = app->headless_window("main");
  EXPECT_EQ(bar(), "Order[New order <Ctrl+N>, -, Send to kitchen (off)], Large text [ ], Quit");

  const auto order = entry(menu, "order");
  ok("menu.set_text", {{"rid", entry(menu, "new-order")}, {"text", "Open tab"}});
  ok("menu.set_checked", {{"rid", entry(menu, "large")}, {"checked", true}});
  ok("menu.append", {{"rid", order}, {"items", {{"id", "void"}, {"text", "Void"}}}});
  // Position 2 of the top menu is tray-quit, so Quit leaves the bar.
  ok("menu.remove_at", {{"rid", menu}, {"position", 2}});
  app->pump();
  EXPECT_EQ(bar(), "Order[Open tab <Ctrl+N>, -, Send to kitchen (off), Void], Large text [x]");

  // The changes of one turn of the loop come as one new bar; an entry no menu holds any more
  // changes nothing.
  const std::size_t sets = w->menu_sets();
  const auto void_item = entry(menu, "void");
  ok("menu.remove", {{"rid", order}, {"item", void_item}});
  // The detached entry still accepts the change (ok succeeds), but no bar shows it.
  ok("menu.set_text", {{"rid", void_item}, {"text", "Gone"}});
  app->pump();
  // The removal and the detached set_text together cost one rebuild.
  EXPECT_EQ(w->menu_sets(), sets + 1);
  EXPECT_EQ(bar(), "Order[Open tab <Ctrl+N>, -, Send to kitchen (off)], Large text [x]");

  // Closing the page's handle leaves the bar as it is.
  ok("resources.close", {{"rid", menu}});
  app->pump();
  EXPECT_EQ(bar(), "Order[Open tab <Ctrl+N>, -, Send to kitchen (off)], Large text [x]");
}

TEST_F(MenuCommands, APageItemAnswersToThePageAndNotToTheProgramsHandlers) {
  auto w = app->headless_window("main");
  // The program's own item, as the setup hook sets it.
  w->set_menu(Menu{{MenuItem{"quit", "Quit", true, std::nullopt}}});
  ASSERT_TRUE(app->choose_menu_item(*w->menu(), "quit"));
  EXPECT_THAT(program_menu_ids, ElementsAre("quit"));

  const auto menu = make_menu(kTill);
  ok("menu.set_as_window_menu", {{"rid", menu}});
  ASSERT_TRUE(app->choose_menu_item(*w->menu(), "tray-quit"));
  ASSERT_TRUE(app->choose_menu_item(*w->menu(), "new-order"));
  // The disabled kitchen item is refused and raises no event.
  EXPECT_FALSE(app->choose_menu_item(*w->menu(), "kitchen")) << "a disabled item cannot be chosen";
  app->pump();
  // The page's tray-quit reaches only the page: the program's handler still holds just quit, and
  // the app has not exited.
  EXPECT_THAT(program_menu_ids, ElementsAre("quit"));
  EXPECT_EQ(app->exit_code(), std::nullopt);
  const auto events = app->events_named("menu:activated");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_text, R"({"id":"tray-quit"})");
  EXPECT_EQ(events[1].payload_text, R"({"id":"new-order"})");
  // The event is sent to the window whose bar held the item.
  EXPECT_THAT(events[0].windows, ElementsAre("main"));

  // Choosing a check item turns its mark, and the bar shows it.
  ASSERT_TRUE(app->choose_menu_item(*w->menu(), "large"));
  app->pump();
  EXPECT_EQ(ok("menu.is_checked", {{"rid", entry(menu, "large")}}), true);
  EXPECT_EQ(bar(), "Order[New order <Ctrl+N>, -, Send to kitchen (off)], Large text [x], Quit");
  EXPECT_EQ(app->events_named("menu:activated").back().payload_text, R"({"id":"large"})");
}

TEST_F(MenuCommands, TheAppMenuIsTheBarOfEveryWindowWithoutOneOfItsOwn) {
  // main carries the program's menu, so the app menu must leave main alone and fill only windows
  // that have no menu.
  auto main = app->headless_window("main");
  main->set_menu(Menu{{MenuItem{"quit", "Quit", true, std::nullopt}}});
  WindowOptions o;
  o.label = "kitchen";
  o.url = app->config().frontend_url;
  app->create_window(o);

  const auto menu = make_menu(json::array({{{"id", "a"}, {"text", "App"}}}));
  ok("menu.set_as_app_menu", {{"rid", menu}});
  EXPECT_EQ(bar("main"), "Quit") << "the program's menu stays";
  EXPECT_EQ(bar("kitchen"), "App");

  // A window made later gets it too; one with a window menu keeps that.
  o.label = "customer-display";
  app->create_window(o);
  EXPECT_EQ(bar("customer-display"), "App");
  const auto own = make_menu(json::array({{{"id", "o"}, {"text", "Own"}}}));
  // A window menu on customer-display wins over the app menu, so the later app menu change reaches
  // only kitchen.
  ok("menu.set_as_window_menu", {{"rid", own}, {"window", "customer-display"}});
  ok("menu.set_text", {{"rid", entry(menu, "a")}, {"text", "App 2"}});
  app->pump();
  EXPECT_EQ(bar("kitchen"), "App 2");
  EXPECT_EQ(bar("customer-display"), "Own");
  EXPECT_EQ(bar("main"), "Quit");

  // A window menu replaces the program's menu too.
  ok("menu.set_as_window_menu", {{"rid", own}});
  // Without a window argument, set_as_window_menu targets main and replaces the program's Quit.
  EXPECT_EQ(bar("main"), "Own");

  // A failing window system is the page's answer.
  app->headless_window("kitchen")->fail("set_menu", "no menu bars today");
  EXPECT_EQ(call("menu.set_as_window_menu", {{"rid", own}, {"window", "kitchen"}}), (Reply{false, "no menu bars today"}));
}

TEST_F(MenuCommands, PopupDefaultMenuAndTheOtherPlatformsCommands) {
  const auto menu = make_menu(kTill);
  ok("menu.popup", {{"rid", menu}});
  // A submenu's rid pops up only its own entries, and y 12.6 arrives as the whole pixel 13.
  ok("menu.popup", {{"rid", entry(menu, "order")}, {"at", {{"x", 40}, {"y", 12.6}}}});
  auto w = app->headless_window("main");
  ASSERT_EQ(w->popups().size(), 2u);
  // Without at, the popup has no position.
  EXPECT_EQ(w->popups()[0].at, std::nullopt);
  EXPECT_EQ(describe(w->popups()[0].menu.items), "Order[New order <Ctrl+N>, -, Send to kitchen (off)], Large text [ ], Quit");
  EXPECT_EQ(w->popups()[1].at, (PhysicalPosition{40, 13}));
  EXPECT_EQ(describe(w->popups()[1].menu.items), "New order <Ctrl+N>, -, Send to kitchen (off)");
  // A popup's item answers to the page as well.
  ASSERT_TRUE(app->choose_menu_item(w->popups()[1].menu, "new-order"));
  EXPECT_EQ(app->events_named("menu:activated").size(), 1u);
  // Nowhere to show it on a hidden window.
  w->hide();
  // A hidden window refuses the popup and records none; show restores it for the rest of the test.
  EXPECT_EQ(call("menu.popup", {{"rid", menu}}), (Reply{false, "window main is not shown"}));
  EXPECT_EQ(w->popups().size(), 2u);
  w->show();

  // create_default builds File, Window and Help submenus whose entries are the page's resources.
  const json made = ok("menu.create_default");
  const auto bar_rid = made["rid"].get<ResourceId>();
  ok("menu.set_as_window_menu", {{"rid", bar_rid}});
  EXPECT_EQ(bar(), "File[Quit], Window[Minimize, Maximize, -, Close Window], Help[about:About Mirvak POS]");
  // Its entries are the page's to change.
  ok("menu.set_text", {{"rid", entry(bar_rid, "quit")}, {"text", "Sign out"}});
  app->pump();
  EXPECT_EQ(bar(), "File[Sign out], Window[Minimize, Maximize, -, Close Window], Help[about:About Mirvak POS]");

  // These platform-specific commands answer null in the headless backend and leave the bar
  // unchanged.
  for (const char* name : {"menu.set_as_help_menu_for_nsapp", "menu.set_as_windows_menu_for_nsapp"})
    EXPECT_EQ(call(name, {{"rid", menu}}), (Reply{true, "null"})) << name;
  EXPECT_EQ(bar(), "File[Sign out], Window[Minimize, Maximize, -, Close Window], Help[about:About Mirvak POS]");
}

TEST_F(MenuCommands, AChangedMenuRebuildsOnlyTheBarsThatShowIt) {
  WindowOptions o;
  o.label = "customer-display";
  o.url = app->config().frontend_url;
  app->create_window(o);
  // Each window's own page makes a menu and sets it as that window's menu, so main and
  // customer-display show different menu resources.
  const auto own_menu = [&](const std::string& window) {
    const Reply made = app->invoke("menu.new", {{"items", kTill}}, window);
    EXPECT_TRUE(made.ok) << made.text;
    const auto rid = json::parse(made.text)["rid"].get<ResourceId>();
    EXPECT_TRUE(app->invoke("menu.set_as_window_menu", {{"rid", rid}}, window).ok);
    return rid;
  };
  const auto main_menu = own_menu("main");
  own_menu("customer-display");
  const std::size_t main_sets = app->headless_window("main")->menu_sets();
  const std::size_t display_sets = app->headless_window("customer-display")->menu_sets();

  ok("menu.set_text", {{"rid", entry(main_menu, "new-order")}, {"text", "Open tab"}});
  app->pump();
  EXPECT_EQ(app->headless_window("main")->menu_sets(), main_sets + 1);
  // Changing main's menu rebuilds main's bar once and leaves the other window's count where it
  // was.
  EXPECT_EQ(app->headless_window("customer-display")->menu_sets(), display_sets);
}

TEST_F(MenuCommands, AWebViewThatGoesAwayTakesItsMenusAndBar) {
  WindowOptions o;
  o.label = "customer-display";
  o.url = app->config().frontend_url;
  app->create_window(o);
  const Reply made = app->invoke("menu.new", {{"items", kTill}}, "customer-display");
  ASSERT_TRUE(made.ok) << made.text;
  const auto menu = json::parse(made.text)["rid"].get<ResourceId>();
  ASSERT_TRUE(app->invoke("menu.set_as_window_menu", {{"rid", menu}}, "customer-display").ok);
  const std::size_t main_sets = app->headless_window("main")->menu_sets();
  // With no pump in between, destroying the window closes the menu its page made, and main's bar
  // is not rebuilt.
  app->headless_window("customer-display")->destroy();
  EXPECT_EQ(call("menu.items", {{"rid", menu}}), (Reply{false, "resource " + std::to_string(menu) + " not found"}));
  EXPECT_EQ(app->headless_window("main")->menu_sets(), main_sets);
}

TEST_F(MenuCommands, APageOfAnotherOriginIsRefusedEveryMenuCommand) {
  const auto& granted = app->config().capabilities.at(0).commands;
  std::size_t menu_commands = 0;
  for (const auto& name : granted) {
    // rfind from position 0 matches only at the start, so this keeps the commands whose names
    // begin with menu.
    if (name.rfind("menu.", 0) != 0) continue;
    ++menu_commands;
    // The last argument is the calling page's origin, which differs from the application's own.
    const Reply r = app->invoke(name, {{"rid", 1}, {"items", json::array()}}, "main", "https://elsewhere.example/");
    EXPECT_FALSE(r.ok) << name;
    EXPECT_THAT(r.text, ::testing::HasSubstr(name));
  }
  // The grant lists 22 menu commands, and each was refused with its name in the text.
  EXPECT_EQ(menu_commands, 22u);
  // Nothing was made meanwhile: the first menu the own page makes has the first id.
  EXPECT_EQ(make_menu(json::array()), 1u);
}

}  // namespace
}  // namespace mirvak::shell
