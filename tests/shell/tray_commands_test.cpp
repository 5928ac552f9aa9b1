// The tray commands against the headless backend: icons a page makes, their setters, the
// program's icons that pages may not touch, and clicks that go back to the page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "support/fake_page_menu.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

using headless::HeadlessApp;
using headless::HeadlessTray;
using nlohmann::json;
using ::testing::ElementsAre;

using FakeMenu = test::FakePageMenu;
using test::plain_menu;

// Collects the id of each menu entry in menu order, so a test can compare a tray menu with
// ElementsAre; an absent menu gives an empty list rather than failing.
std::vector<std::string> ids_in(const std::optional<Menu>& menu) {
  std::vector<std::string> out;
  if (menu)
    for (const auto& e : menu->items) out.push_back(e.item.id);
  return out;
}

// A 2×2 image carries 16 bytes (2 × 2 pixels × 4 bytes each), every one set to `fill`, so two
// images made with different fills (7 and 200 here) can be told apart by comparing their rgba
// bytes.
Image image_of(std::uint8_t fill) { return Image{2, 2, std::vector<std::uint8_t>(16, fill)}; }

// The built-in configuration and grant, the configured icon "main" and the program's icon
// "mirvak-tray"; "main" shows a page of the application's own origin.
struct TrayCommands : ::testing::Test {
  test::PrivateHome home;
  std::shared_ptr<HeadlessApp> app;
  // Registered for window "main" as `menu_rid`; tests read its watchers() count to learn whether
  // any icon still follows its changes.
  std::shared_ptr<FakeMenu> menu = std::make_shared<FakeMenu>(plain_menu({"a", "b"}));
  // Both stay 0 until the constructor registers the menu and the image with the app's resources.
  ResourceId menu_rid = 0, image_rid = 0;

  // The program's icon "mirvak-tray" is built before any page command runs, so the tests can show
  // that pages cannot reach it; the menu and image are added under label "main", so they belong to
  // the main webview.
  TrayCommands() {
    Builder b;
    app = headless::build(b, config::make_app_config());
    TrayOptions own;
    own.id = "mirvak-tray";
    own.tooltip = "Mirvak POS — online";
    app->build_tray(own);
    menu_rid = app->resources().add("main", menu);
    image_rid = app->resources().add("main", std::make_shared<ImageResource>(image_of(7)));
  }

  // Invokes a command as the webview `label` without giving an origin; only the other-origin test
  // passes one explicitly.
  Reply call(const std::string& name, const json& args = json::object(), const std::string& label = "main") {
    return app->invoke(name, args, label);
  }
  // Makes an icon and answers its rid.
  ResourceId make(const json& args, const std::string& label = "main") {
    // A refused creation is recorded as a test failure with the reply text, and 0 is answered
    // instead of parsing an error message, so the calling test keeps running.
    const Reply r = call("tray.new", args, label);
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? json::parse(r.text).at("rid").get<ResourceId>() : 0;
  }
  // A second window whose page has the application's own origin, so it may use tray commands;
  // tests use it to show that icons, events and clean-up follow the webview that made them.
  std::shared_ptr<Window> open_display() {
    WindowOptions o;
    o.label = "customer-display";
    o.url = app->config().frontend_url + "display";
    return app->create_window(o);
  }
};

TEST_F(TrayCommands, NewMakesAnIconThatGetByIdFindsAndRemoveByIdTakesAway) {
  const Reply made = call("tray.new", {{"id", "till"},
                                       {"icon", image_rid},
                                       {"menu", menu_rid},
                                       {"tooltip", "Till 2"},
                                       {"title", "T2"},
                                       {"show_menu_on_left_click", false}});
  ASSERT_TRUE(made.ok) << made.text;
  const auto rid = json::parse(made.text).at("rid").get<ResourceId>();
  // The reply text is compared exactly, so key order matters: "rid" comes first, then the id as
  // given.
  EXPECT_EQ(made.text, R"({"rid":)" + std::to_string(rid) + R"(,"id":"till"})");

  auto tray = app->headless_tray("till");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->tooltip(), "Till 2");
  EXPECT_EQ(tray->options().title, std::optional<std::string>("T2"));
  ASSERT_TRUE(tray->options().icon);
  EXPECT_EQ(tray->options().icon->rgba, image_of(7).rgba);
  EXPECT_THAT(ids_in(tray->options().menu), ElementsAre("a", "b"));
  EXPECT_FALSE(tray->options().menu_on_left_click);
  EXPECT_TRUE(tray->visible());

  // A found icon answers its rid as a bare number; an unknown id is not an error and answers
  // "null".
  EXPECT_EQ(call("tray.get_by_id", {{"id", "till"}}), (Reply{true, std::to_string(rid)}));
  EXPECT_EQ(call("tray.get_by_id", {{"id", "nowhere"}}), (Reply{true, "null"}));
  // Ids are unique among live icons, and an empty id is refused before anything is made.
  EXPECT_EQ(call("tray.new", {{"id", "till"}}), (Reply{false, "a tray icon with id `till` already exists"}));
  EXPECT_EQ(call("tray.new", {{"id", ""}}), (Reply{false, "a tray icon id must not be empty"}));

  // Without an id each icon gets a fresh one; without an image it shows the configured one.
  const Reply first = call("tray.new"), second = call("tray.new");
  ASSERT_TRUE(first.ok && second.ok) << first.text << second.text;
  // Each call without an id got a generated id; the two must differ or the second creation would
  // have clashed.
  const std::string first_id = json::parse(first.text)["id"], second_id = json::parse(second.text)["id"];
  EXPECT_NE(first_id, second_id);
  auto plain = app->headless_tray(first_id);
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->options().icon);
  // An icon made without "icon" shows the tray image from the configuration, has no menu, and
  // opens its menu on a left click by default.
  EXPECT_EQ(plain->options().icon->rgba, app->config().tray->image.rgba);
  EXPECT_FALSE(plain->options().menu);
  EXPECT_TRUE(plain->options().menu_on_left_click);

  // Removal hides the icon still held here, drops its watch on the menu and frees the rid, so
  // later setters on that rid answer "not found"; removing an unknown id again answers "null"
  // rather than an error.
  EXPECT_EQ(call("tray.remove_by_id", {{"id", "till"}}), (Reply{true, "null"}));
  EXPECT_EQ(app->tray_by_id("till"), nullptr);
  EXPECT_FALSE(tray->visible());
  EXPECT_EQ(menu->watchers(), 0u) << "a removed icon still follows its menu";
  EXPECT_EQ(call("tray.get_by_id", {{"id", "till"}}), (Reply{true, "null"}));
  EXPECT_EQ(call("tray.remove_by_id", {{"id", "till"}}), (Reply{true, "null"}));
  EXPECT_EQ(call("tray.set_tooltip", {{"rid", rid}, {"tooltip", "x"}}),
            (Reply{false, "resource " + std::to_string(rid) + " not found"}));
  // Its id is free again.
  EXPECT_TRUE(call("tray.new", {{"id", "till"}}).ok);

  // resources.close takes an icon away as well.
  const auto other = json::parse(second.text)["rid"].get<ResourceId>();
  // Closing an icon's rid as a plain resource removes the icon in the same way as remove_by_id.
  EXPECT_EQ(call("resources.close", {{"rid", other}}), (Reply{true, "null"}));
  EXPECT_EQ(app->tray_by_id(second_id), nullptr);
}

TEST_F(TrayCommands, EverySetterReachesTheIcon) {
  const ResourceId rid = make({{"id", "till"}, {"tooltip", "first"}});
  auto tray = app->headless_tray("till");
  ASSERT_NE(tray, nullptr);
  const ResourceId red = app->resources().add("main", std::make_shared<ImageResource>(image_of(200)));
  auto other_menu = std::make_shared<FakeMenu>(plain_menu({"x"}));
  const ResourceId other_menu_rid = app->resources().add("main", other_menu);

  struct Case {
    std::string name;
    json args;  // "rid" added
    std::function<void(const HeadlessTray&)> check;
  };
  // The cases run in order against one icon, so each check sees the state the earlier ones left:
  // the template case expects the 200-filled image set just before it, and set_icon without "icon"
  // then goes back to the configured image.
  const std::vector<Case> cases = {
      {"tray.set_icon", {{"icon", red}}, [](auto& t) { EXPECT_EQ(t.options().icon->rgba, image_of(200).rgba); }},
      // No such thing here: accepted, nothing changes.
      {"tray.set_icon_as_template", {{"asTemplate", true}},
       [](auto& t) { EXPECT_EQ(t.options().icon->rgba, image_of(200).rgba); }},
      {"tray.set_icon", json::object(),
       [&](auto& t) { EXPECT_EQ(t.options().icon->rgba, app->config().tray->image.rgba); }},
      {"tray.set_menu", {{"menu", menu_rid}},
       [](auto& t) { EXPECT_THAT(ids_in(t.options().menu), ElementsAre("a", "b")); }},
      {"tray.set_menu", {{"menu", other_menu_rid}},
       [](auto& t) { EXPECT_THAT(ids_in(t.options().menu), ElementsAre("x")); }},
      {"tray.set_menu", {{"menu", nullptr}}, [](auto& t) { EXPECT_FALSE(t.options().menu); }},
      {"tray.set_title", {{"title", "Bar"}},
       [](auto& t) { EXPECT_EQ(t.options().title, std::optional<std::string>("Bar")); }},
      {"tray.set_title", json::object(), [](auto& t) { EXPECT_EQ(t.options().title, std::nullopt); }},
      {"tray.set_tooltip", {{"tooltip", "Till 2 — offline"}},
       [](auto& t) { EXPECT_EQ(t.tooltip(), "Till 2 — offline"); }},
      {"tray.set_tooltip", json::object(), [](auto& t) { EXPECT_EQ(t.tooltip(), ""); }},
      {"tray.set_visible", {{"visible", false}}, [](auto& t) { EXPECT_FALSE(t.visible()); }},
      {"tray.set_visible", {{"visible", true}}, [](auto& t) { EXPECT_TRUE(t.visible()); }},
      {"tray.set_show_menu_on_left_click", {{"onLeft", false}},
       [](auto& t) { EXPECT_FALSE(t.options().menu_on_left_click); }},
      {"tray.set_temp_dir_path", {{"path", "/var/tmp/icons"}},
       [](auto& t) { EXPECT_EQ(t.options().temp_dir_path, std::optional<std::string>("/var/tmp/icons")); }},
      {"tray.set_temp_dir_path", json::object(), [](auto& t) { EXPECT_EQ(t.options().temp_dir_path, std::nullopt); }},
  };
  // "rid" is added to a copy so each case's own args stay printable; the trace is opened after the
  // reply check, which carries its own label, so it labels only the failures from `check`.
  for (const auto& c : cases) {
    json args = c.args;
    args["rid"] = rid;
    EXPECT_EQ(call(c.name, args), (Reply{true, "null"})) << c.name << " " << c.args.dump();
    SCOPED_TRACE(c.name + " " + c.args.dump());
    c.check(*tray);
  }
  // Each of the three set_menu calls counts as a change, including the one to null; the tooltip
  // history starts with the tooltip given to tray.new and records the empty tooltip as well.
  EXPECT_EQ(tray->menu_changes(), 3);
  EXPECT_THAT(tray->tooltips(), ElementsAre("first", "Till 2 — offline", ""));

  struct Refusal {
    std::string name;
    json args;
    std::string text;
  };
  const std::string r = std::to_string(rid);
  // Key presence, key types, resource kinds and the absolute-path rule for the temp folder are
  // each refused with their own text; the same rid, image and menu used successfully above are
  // reused so only the flaw under test differs.
  const std::vector<Refusal> refusals = {
      {"tray.set_visible", {{"rid", rid}}, "command tray.set_visible missing required key visible"},
      {"tray.set_visible", {{"visible", true}}, "command tray.set_visible missing required key rid"},
      {"tray.set_visible", {{"rid", rid}, {"visible", "no"}},
       "invalid args `visible` for command `tray.set_visible`: expected a boolean"},
      {"tray.set_tooltip", {{"rid", "1"}}, "invalid args `rid` for command `tray.set_tooltip`: expected u32"},
      {"tray.set_icon", {{"rid", rid}, {"icon", menu_rid}},
       "resource " + std::to_string(menu_rid) + " is not an image"},
      {"tray.set_menu", {{"rid", rid}, {"menu", red}}, "resource " + std::to_string(red) + " is not a menu"},
      {"tray.set_tooltip", {{"rid", red}, {"tooltip", "x"}}, "resource " + std::to_string(red) + " is not a tray icon"},
      {"tray.set_title", {{"rid", 999}, {"title", "x"}}, "resource 999 not found"},
      {"tray.set_temp_dir_path", {{"rid", rid}, {"path", "icons"}},
       "tray.set_temp_dir_path: the folder must be an absolute path"},
      {"tray.new", {{"icon", menu_rid}}, "resource " + std::to_string(menu_rid) + " is not an image"},
      {"tray.new", {{"menu", 999}}, "resource 999 not found"},
      {"tray.new", {{"id", 5}}, "invalid args `id` for command `tray.new`: expected a string"},
  };
  // The ids are taken before the refusals so a refused tray.new that still made an icon would show
  // up as an extra id.
  const auto before = app->tray_ids();
  for (const auto& c : refusals)
    EXPECT_EQ(call(c.name, c.args), (Reply{false, c.text})) << c.name << " " << c.args.dump();
  EXPECT_EQ(app->tray_ids(), before) << "a refused new left an icon behind";
  // The last set_visible case left the icon shown, and no refusal may change that.
  EXPECT_TRUE(tray->visible());
}

// Both the configured icon "main" and the program-built "mirvak-tray" get the same refusal for
// new, get_by_id and remove_by_id; one recorded tooltip each proves nothing was changed, and their
// tooltips stay the configured and built ones.
TEST_F(TrayCommands, TheProgramsIconsAreRefusedToPages) {
  for (const std::string id : {"main", "mirvak-tray"}) {
    const std::string text = "tray icon `" + id + "` belongs to the program: a page cannot remove or change it";
    EXPECT_EQ(call("tray.new", {{"id", id}}), (Reply{false, text}));
    EXPECT_EQ(call("tray.get_by_id", {{"id", id}}), (Reply{false, text}));
    EXPECT_EQ(call("tray.remove_by_id", {{"id", id}}), (Reply{false, text}));
    auto tray = app->headless_tray(id);
    ASSERT_NE(tray, nullptr) << id;
    EXPECT_TRUE(tray->visible()) << id;
    EXPECT_EQ(tray->tooltips().size(), 1u) << id;
  }
  EXPECT_EQ(app->headless_tray("main")->tooltip(), "Mirvak POS — Running");
  EXPECT_EQ(app->headless_tray("mirvak-tray")->tooltip(), "Mirvak POS — online");
}

// While the icon shows `menu`, changes to that menu are copied to the icon; after set_menu the old
// menu has no watchers, so its later change ("stale") never reaches the icon.
TEST_F(TrayCommands, AMenuChangeReachesTheIconUntilAnotherMenuReplacesIt) {
  const ResourceId rid = make({{"id", "till"}, {"menu", menu_rid}});
  auto tray = app->headless_tray("till");
  menu->change(plain_menu({"a", "b", "c"}));
  EXPECT_THAT(ids_in(tray->options().menu), ElementsAre("a", "b", "c"));

  auto second = std::make_shared<FakeMenu>(plain_menu({"x"}));
  const ResourceId second_rid = app->resources().add("main", second);
  ASSERT_EQ(call("tray.set_menu", {{"rid", rid}, {"menu", second_rid}}), (Reply{true, "null"}));
  EXPECT_EQ(menu->watchers(), 0u);
  menu->change(plain_menu({"stale"}));
  EXPECT_THAT(ids_in(tray->options().menu), ElementsAre("x"));
  second->change(plain_menu({"x", "y"}));
  EXPECT_THAT(ids_in(tray->options().menu), ElementsAre("x", "y"));

  // The page closing its menu leaves the icon showing it as it was.
  ASSERT_EQ(call("resources.close", {{"rid", second_rid}}), (Reply{true, "null"}));
  // Closing the menu's rid stops the following but leaves the items last shown; closing the icon's
  // rid then drops its watch on the second menu.
  EXPECT_THAT(ids_in(tray->options().menu), ElementsAre("x", "y"));
  ASSERT_EQ(call("resources.close", {{"rid", rid}}), (Reply{true, "null"}));
  EXPECT_EQ(second->watchers(), 0u);
}

// Only the webview that made an icon receives its "tray:event"; "till", made by main, serves as
// the control.
TEST_F(TrayCommands, PointerEventsGoToThePageThatMadeTheIcon) {
  open_display();
  make({{"id", "display-icon"}}, "customer-display");
  make({{"id", "till"}});
  auto tray = app->headless_tray("display-icon");
  ASSERT_NE(tray, nullptr);

  using Kind = TrayIconEvent::Kind;
  struct Case {
    TrayIconEvent event;
    std::string payload;
  };
  // Click events carry both button and state; a double click keeps the button but sends a null
  // state; enter, move and leave send null for both whatever the event holds. Negative positions
  // pass through unchanged.
  const std::vector<Case> cases = {
      {{Kind::Click, MouseButton::Left, MouseButtonState::Down, {10, 20}},
       R"({"id":"display-icon","kind":"click","button":"left","buttonState":"down","position":{"x":10,"y":20}})"},
      {{Kind::Click, MouseButton::Right, MouseButtonState::Up, {-3, 0}},
       R"({"id":"display-icon","kind":"click","button":"right","buttonState":"up","position":{"x":-3,"y":0}})"},
      {{Kind::DoubleClick, MouseButton::Middle, MouseButtonState::Down, {1, 2}},
       R"({"id":"display-icon","kind":"double-click","button":"middle","buttonState":null,"position":{"x":1,"y":2}})"},
      {{Kind::Enter, MouseButton::Left, MouseButtonState::Up, {5, 6}},
       R"({"id":"display-icon","kind":"enter","button":null,"buttonState":null,"position":{"x":5,"y":6}})"},
      {{Kind::Move, MouseButton::Left, MouseButtonState::Up, {7, 8}},
       R"({"id":"display-icon","kind":"move","button":null,"buttonState":null,"position":{"x":7,"y":8}})"},
      {{Kind::Leave, MouseButton::Left, MouseButtonState::Up, {9, 9}},
       R"({"id":"display-icon","kind":"leave","button":null,"buttonState":null,"position":{"x":9,"y":9}})"},
  };
  for (const auto& c : cases) {
    // Events are cleared before each case so exactly one "tray:event" must be sent per pointer
    // event.
    app->clear_events();
    tray->icon_event(c.event);
    const auto sent = app->events_named("tray:event");
    ASSERT_EQ(sent.size(), 1u) << c.payload;
    EXPECT_EQ(sent[0].payload_text, c.payload);
    EXPECT_EQ(sent[0].windows, std::vector<std::string>{"customer-display"});
  }
  app->clear_events();
  // The click on main's icon goes to "main" alone, not to the display window.
  app->headless_tray("till")->click(MouseButton::Left, MouseButtonState::Up);
  ASSERT_EQ(app->events_named("tray:event").size(), 1u);
  EXPECT_EQ(app->events_named("tray:event")[0].windows, std::vector<std::string>{"main"});
}

// The display's icon watches `menu_rid`, a menu registered under "main", so its clean-up must drop
// that watch even though the menu itself outlives the webview.
TEST_F(TrayCommands, AnIconGoesWithTheWebViewThatMadeIt) {
  auto display = open_display();
  const ResourceId display_menu =
      app->resources().add("customer-display", std::make_shared<FakeMenu>(plain_menu({"d"})));
  const ResourceId gone = make({{"id", "display-icon"}, {"menu", menu_rid}}, "customer-display");
  make({{"id", "till"}});
  auto held = app->headless_tray("display-icon");

  // Destroying the webview removes its icon as if it had been removed by id: no longer found,
  // hidden, not watching, and its rid unknown; icons of other webviews and the program stay.
  display->destroy();
  EXPECT_EQ(app->tray_by_id("display-icon"), nullptr);
  EXPECT_FALSE(held->visible());
  EXPECT_EQ(menu->watchers(), 0u);
  EXPECT_EQ(call("tray.set_visible", {{"rid", gone}, {"visible", true}}),
            (Reply{false, "resource " + std::to_string(gone) + " not found"}));
  // Even a menu belonging to the destroyed webview's label cannot be set on the gone rid.
  EXPECT_EQ(call("tray.set_menu", {{"rid", gone}, {"menu", display_menu}}).ok, false);
  EXPECT_NE(app->tray_by_id("till"), nullptr);
  EXPECT_NE(app->tray_by_id("main"), nullptr);
  EXPECT_NE(app->tray_by_id("mirvak-tray"), nullptr);
  // Its id is free for the next page.
  EXPECT_TRUE(call("tray.new", {{"id", "display-icon"}}).ok);
}

// Each tray command from a page of another origin is refused in the same words, naming the window,
// the webview and the origin.
TEST_F(TrayCommands, APageOfAnotherOriginIsRefusedEveryTrayCommand) {
  const ResourceId rid = make({{"id", "till"}});
  const std::string elsewhere = "https://elsewhere.mirvak.example";
  const std::vector<std::pair<std::string, json>> calls = {
      {"tray.new", {{"id", "intruder"}}},
      {"tray.get_by_id", {{"id", "till"}}},
      {"tray.remove_by_id", {{"id", "till"}}},
      {"tray.set_icon", {{"rid", rid}, {"icon", image_rid}}},
      {"tray.set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}},
      {"tray.set_menu", {{"rid", rid}, {"menu", menu_rid}}},
      {"tray.set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}},
      {"tray.set_temp_dir_path", {{"rid", rid}, {"path", "/tmp"}}},
      {"tray.set_title", {{"rid", rid}, {"title", "x"}}},
      {"tray.set_tooltip", {{"rid", rid}, {"tooltip", "x"}}},
      {"tray.set_visible", {{"rid", rid}, {"visible", false}}},
  };
  for (const auto& [name, args] : calls)
    EXPECT_EQ(app->invoke(name, args, "main", elsewhere + "/page"),
              (Reply{false, name + " not allowed on window \"main\", webview \"main\" (origin " + elsewhere + ")"}));
  // Nothing any refused call asked for took effect: no "intruder" icon exists, and "till" keeps
  // its one tooltip, its absent menu and the left-click default.
  auto tray = app->headless_tray("till");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(app->tray_by_id("intruder"), nullptr);
  EXPECT_TRUE(tray->visible());
  EXPECT_EQ(tray->tooltips().size(), 1u);
  EXPECT_FALSE(tray->options().menu);
  EXPECT_TRUE(tray->options().menu_on_left_click);
}

}  // namespace
}  // namespace mirvak::shell
