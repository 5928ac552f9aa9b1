// The web-view commands and the pointer, drag and theme window queries against the headless
// backend, with the built-in grant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_config.hpp"
#include "core/build_settings.hpp"
#include "shell/framework_commands.hpp"
#include "shell/headless/headless.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

using headless::HeadlessApp;
using nlohmann::json;

// Fixture giving each test a fresh headless app with the built-in grant, whose two monitors sit
// side by side: LEFT at the origin, 1920x1080, and RIGHT starting at x=1920 because LEFT is 1920
// wide, 1280x800, both at scale 1.0.
struct WebviewWindowCommands : ::testing::Test {
  std::shared_ptr<HeadlessApp> app;

  WebviewWindowCommands() {
    Builder b;
    headless::Options o;
    o.monitors = {Monitor{"LEFT", {0, 0}, {1920, 1080}, 1.0}, Monitor{"RIGHT", {1920, 0}, {1280, 800}, 1.0}};
    app = headless::build(b, config::make_app_config(), o);
  }

  // The second granted window, showing a page of the front end.
  std::shared_ptr<headless::HeadlessWindow> open_display() {
    WindowOptions w;
    w.label = "customer-display";
    w.url = app->config().frontend_url + "display";
    w.width = 800;
    w.height = 480;
    w.position = LogicalPosition{1920, 0};
    app->create_window(w);
    return app->headless_window("customer-display");
  }

  // Invokes a command as though sent from the window named by label, with an empty argument object
  // unless given; a Reply compares as its success flag plus the JSON or error text.
  Reply call(const std::string& name, const json& args = json::object(), const std::string& label = "main") {
    return app->invoke(name, args, label);
  }
};

TEST_F(WebviewWindowCommands, EveryWebViewIsListedWithItsWindowUntilItGoes) {
  // Only main exists at first; once the display opens, entries follow creation order, main first.
  EXPECT_EQ(call("webview.get_all_webviews"), (Reply{true, R"([{"label":"main","windowLabel":"main"}])"}));
  auto display = open_display();
  const Reply both{true,
                   R"([{"label":"main","windowLabel":"main"},)"
                   R"({"label":"customer-display","windowLabel":"customer-display"}])"};
  EXPECT_EQ(call("webview.get_all_webviews"), both);
  // The caller does not change the listing: the display's own call gets the same two entries.
  EXPECT_EQ(call("webview.get_all_webviews", json::object(), "customer-display"), both);
  // Destroying the window drops its entry, leaving main alone again.
  display->destroy();
  EXPECT_EQ(call("webview.get_all_webviews"), (Reply{true, R"([{"label":"main","windowLabel":"main"}])"}));
}

TEST_F(WebviewWindowCommands, PositionAndSizeAreTheViewInsideItsWindow) {
  // Until the window lays it out otherwise, the view fills the inner area of the maximized window.
  EXPECT_EQ(call("webview.webview_position"), (Reply{true, R"({"x":0,"y":0})"}));
  // The 1920x1080 size is the LEFT monitor's, which the maximized main window fills.
  EXPECT_EQ(call("webview.webview_size"), (Reply{true, R"({"width":1920,"height":1080})"}));

  // Below a menu bar; the display's view is its own, by the caller or by label.
  app->headless_window("main")->set_webview_bounds({0, 28}, {1920, 1052});
  auto display = open_display();
  // The display's view sits 4 in from each side and 6 from top and bottom: 800-2*4 = 792 wide,
  // 480-2*6 = 468 high.
  display->set_webview_bounds({4, 6}, {792, 468});
  struct Case {
    const char* name;
    json args;
    const char* caller;
    const char* reply;
  };
  // The last two rows name a label while calling from the other window, so an explicit label wins
  // over the caller.
  const Case cases[] = {
      {"webview.webview_position", json::object(), "main", R"({"x":0,"y":28})"},
      {"webview.webview_size", json::object(), "main", R"({"width":1920,"height":1052})"},
      {"webview.webview_position", json::object(), "customer-display", R"({"x":4,"y":6})"},
      {"webview.webview_size", json::object(), "customer-display", R"({"width":792,"height":468})"},
      {"webview.webview_size", {{"label", "customer-display"}}, "main", R"({"width":792,"height":468})"},
      {"webview.webview_position", {{"label", "main"}}, "customer-display", R"({"x":0,"y":28})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.name, c.args, c.caller), (Reply{true, c.reply})) << c.name << " from " << c.caller;

  // The window system's own message comes back as it stands.
  display->fail("webview_size", "the display is gone");
  // fail makes the named operation on that window report the given message, which the command
  // returns unchanged with the flag false.
  EXPECT_EQ(call("webview.webview_size", json::object(), "customer-display"), (Reply{false, "the display is gone"}));
}

// Raw JSON text is sent, because a json object cannot hold a duplicate key; this way a repeated
// field and a non-string label reach the command's argument checks as written.
TEST_F(WebviewWindowCommands, AWebViewIsFoundByItsLabelOrTheCallIsRefused) {
  struct Case {
    const char* name;
    const char* payload;
    const char* reply;
  };
  // A missing label gives "webview not found: <label>" from every webview lookup, while a wrong
  // type or a duplicate names both the field and the command.
  const Case cases[] = {
      {"webview.webview_size", R"({"label":"nowhere"})", "webview not found: nowhere"},
      {"webview.webview_position", R"({"label":"nowhere"})", "webview not found: nowhere"},
      {"webview.internal_toggle_devtools", R"({"label":"nowhere"})", "webview not found: nowhere"},
      {"webview.webview_position", R"({"label":7})",
       "invalid args `label` for command `webview.webview_position`: expected a string"},
      {"webview.webview_size", R"({"label":"main","label":"main"})",
       "invalid args `label` for command `webview.webview_size`: duplicate field `label`"},
  };
  // Sent with no caller label; the null-label answer below is main's 1920x1080, the size of the
  // view that calls it.
  for (const auto& c : cases)
    EXPECT_EQ(app->invoke_payload(c.name, Payload::from_json_text(c.payload)), (Reply{false, c.reply}))
        << c.name << " " << c.payload;
  // A null label is the caller's.
  EXPECT_EQ(app->invoke_payload("webview.webview_size", Payload::from_json_text(R"({"label":null})")),
            (Reply{true, R"({"width":1920,"height":1080})"}));
}

TEST_F(WebviewWindowCommands, DeveloperToolsOpenOnlyInABuildThatHasThem) {
  auto main = app->headless_window("main");
  // if constexpr picks the branch at compile time, so each build compiles and checks only the
  // expectations that fit it.
  if constexpr (core::build::devtools) {
    // Each toggle answers null and flips the state, so two calls open the tools and then close
    // them again.
    EXPECT_EQ(call("webview.internal_toggle_devtools"), (Reply{true, "null"}));
    EXPECT_TRUE(main->devtools_open());
    EXPECT_EQ(call("webview.internal_toggle_devtools"), (Reply{true, "null"}));
    EXPECT_FALSE(main->devtools_open());
  } else {
    // Without the tools the call is refused, the message names the command and the build switch,
    // and nothing opens.
    EXPECT_EQ(call("webview.internal_toggle_devtools"),
              (Reply{false,
                     "webview.internal_toggle_devtools: this build has no developer tools (MIRVAK_DEVTOOLS is off)"}));
    EXPECT_FALSE(main->devtools_open());
  }
}

TEST_F(WebviewWindowCommands, CursorPositionIsThePointerOnTheDesktop) {
  // (2100,340) lies on RIGHT, since x is past 1920; the reply is in desktop coordinates, not
  // relative to the asking window.
  app->set_pointer({2100, 340});
  EXPECT_EQ(call("window.cursor_position"), (Reply{true, R"({"x":2100,"y":340})"}));
  open_display();
  // The same pointer whichever window asks.
  EXPECT_EQ(call("window.cursor_position", json::object(), "customer-display"), (Reply{true, R"({"x":2100,"y":340})"}));
  // A point left of every monitor, at x=-5, is still returned as set, with no clamping.
  app->set_pointer({-5, 7});
  EXPECT_EQ(call("window.cursor_position", {{"label", "customer-display"}}), (Reply{true, R"({"x":-5,"y":7})"}));
  // Window commands report "window not found", where webview commands say "webview not found".
  EXPECT_EQ(call("window.cursor_position", {{"label", "nowhere"}}), (Reply{false, "window not found: nowhere"}));
}

TEST_F(WebviewWindowCommands, DraggingStartsOnlyFromAHeldButton) {
  auto main = app->headless_window("main");
  // set_pointer with no button means no button is held, so the drag is refused and nothing is
  // recorded.
  app->set_pointer({300, 20});
  EXPECT_EQ(call("window.start_dragging"), (Reply{false, "window.start_dragging: no mouse button is held down"}));
  EXPECT_TRUE(main->drags().empty());

  app->set_pointer({300, 20}, MouseButton::Left);
  EXPECT_EQ(call("window.start_dragging"), (Reply{true, "null"}));
  auto display = open_display();
  // Each window records the buttons of the drags started on it, so main keeps only Left and the
  // display only Middle.
  app->set_pointer({2000, 20}, MouseButton::Middle);
  EXPECT_EQ(call("window.start_dragging", {{"label", "customer-display"}}), (Reply{true, "null"}));
  EXPECT_EQ(main->drags(), std::vector<MouseButton>{MouseButton::Left});
  EXPECT_EQ(display->drags(), std::vector<MouseButton>{MouseButton::Middle});

  // A hidden window is not there to be dragged.
  main->hide();
  EXPECT_EQ(call("window.start_dragging"), (Reply{false, "window main is not shown"}));
  main->show();
  main->fail("start_dragging", "the window manager refused");
  EXPECT_EQ(call("window.start_dragging"), (Reply{false, "the window manager refused"}));
  // Neither the refusal for a hidden window nor the failure reported by the window system adds a
  // drag, so main still holds its one Left drag.
  EXPECT_EQ(main->drags().size(), 1u);
}

TEST_F(WebviewWindowCommands, ThemeFollowsTheDesktopsPreference) {
  struct Case {
    std::optional<Theme> theme;
    const char* reply;
  };
  // No preference gives JSON null, and each theme gives its name as a quoted JSON string.
  const Case cases[] = {{std::nullopt, "null"}, {Theme::Dark, "\"dark\""}, {Theme::Light, "\"light\""}};
  for (const auto& c : cases) {
    app->set_theme(c.theme);
    EXPECT_EQ(call("window.theme"), (Reply{true, c.reply})) << c.reply;
  }
  EXPECT_EQ(call("window.theme", {{"label", "nowhere"}}), (Reply{false, "window not found: nowhere"}));
}

// Each command must be served by the framework and listed exactly once in the first capability's
// command set, the built-in grant.
TEST_F(WebviewWindowCommands, TheseCommandsAreServed) {
  for (const char* name : {"webview.get_all_webviews", "webview.webview_position", "webview.webview_size",
                           "webview.internal_toggle_devtools", "window.cursor_position", "window.start_dragging",
                           "window.theme"}) {
    EXPECT_TRUE(detail::is_served_framework_command(name)) << name;
    EXPECT_EQ(app->config().capabilities.at(0).commands.count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace mirvak::shell
