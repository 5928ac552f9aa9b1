// The customer display on the headless shell: monitor choice, the address rules, and the
// window that display_open makes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/customer_display.hpp"
#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "shell/headless/headless.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"
#include "support/private_home.hpp"

namespace mirvak::commands {
namespace {

using nlohmann::json;
using shell::Monitor;
using shell::Reply;

// Builds a Monitor from an optional name, a position and a size (1920x1080 unless given), at scale
// 1.0.
Monitor mon(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w = 1920,
            std::uint32_t h = 1080) {
  return Monitor{std::move(name), {x, y}, {w, h}, 1.0};
}

// Returns the chain text of a core::Error thrown by fn, or "<no error>" if nothing was thrown.
// Exceptions of other types are not caught.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.chain_text();
  }
  return "<no error>";
}

TEST(PickMonitor, Choices) {
  const auto primary = mon("HDMI-1", 0, 0), right = mon("DP-1", 1920, 0, 1024, 768), left = mon("DP-2", -1280, 0);
  const auto unnamed = mon(std::nullopt, 0, 1080);
  struct Case {
    std::vector<Monitor> list;
    std::optional<std::string> name;
    std::variant<Monitor, std::string> want;
  };
  // Without a name, the cases pick the monitor not at (0,0): {left, primary} gives left at -1280,
  // and {unnamed, primary} gives the unnamed monitor at (0,1080). When all monitors are at (0,0),
  // as with {primary, X}, the first is used. Names match exactly and case-sensitively, and of two
  // monitors named DP-1 the earlier one wins. An empty name does not match an unnamed monitor.
  const Case cases[] = {
      {{primary, right}, std::nullopt, right},
      {{left, primary}, std::nullopt, left},
      {{primary, left}, std::nullopt, left},
      {{primary}, std::nullopt, primary},
      {{primary, mon("X", 0, 0)}, std::nullopt, primary},
      {{}, std::nullopt, std::string("no monitors available")},
      {{primary, right}, "HDMI-1", primary},
      {{primary, right, mon("DP-1", 0, 2000)}, "DP-1", right},
      {{primary, right}, "dp-1", std::string("monitor 'dp-1' not found")},
      {{}, "DP-1", std::string("monitor 'DP-1' not found")},
      {{unnamed}, "", std::string("monitor '' not found")},
      {{unnamed, primary}, std::nullopt, unnamed},
  };
  for (const auto& c : cases) {
    // The variant holds either the expected monitor or the expected error text; get_if decides
    // which check runs.
    if (const auto* m = std::get_if<Monitor>(&c.want))
      EXPECT_EQ(pick_monitor(c.list, c.name), *m) << c.name.value_or("<none>");
    else
      EXPECT_EQ(error_of([&] { pick_monitor(c.list, c.name); }), std::get<std::string>(c.want));
  }
}

TEST(CustomerDisplayUrl, AddressRules) {
  const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
      {"https://10.0.0.2/tables/3?x=1", std::nullopt, "https://10.0.0.2/customer-display"},
      {"https://10.0.0.2/tables/3?x=1", "/cd?lane=2", "https://10.0.0.2/cd?lane=2"},
      {"https://10.0.0.2/tables/3?x=1", "display", "https://10.0.0.2/display"},
      {"https://10.0.0.2/tables/3?x=1", "http://10.0.0.5:8080/cd", "http://10.0.0.5:8080/cd"},
      {"https://10.0.0.2/tables/3?x=1", "httpdocs/page", "httpdocs/page"},
      {"https://10.0.0.2/tables/3?x=1", "", "https://10.0.0.2/"},
      {"http://localhost:3000/", std::nullopt, "http://localhost:3000/customer-display"},
      {"https://10.0.0.2:443/", std::nullopt, "https://10.0.0.2/customer-display"},
      {"https://10.0.0.2:8443/x", std::nullopt, "https://10.0.0.2:8443/customer-display"},
      {"http://10.0.0.2:80/", std::nullopt, "http://10.0.0.2/customer-display"},
      {"http://user:pw@host:81/p#f", "cd", "http://host:81/cd"},
      {"HTTPS://till/", "Http://x/", "HTTPS://till/Http://x/"},
      {"not a url///", std::nullopt, "not a url/customer-display"},
      {"about:blank", std::nullopt, "about:/customer-display"},
  };
  for (const auto& [current, path, want] : cases)
    EXPECT_EQ(customer_display_url(current, path), want) << current << " + " << path.value_or("<none>");
}

// app() builds the headless application on its first call only. Later calls return the same
// application and ignore their arguments, so a test needing other monitors or no main window must
// call app(...) first. `home` is declared before `app_`, so it is destroyed after the application.
class CustomerDisplay : public ::testing::Test {
 protected:
  // By default HDMI-1 is at the origin and DP-1 sits to its right at (1920,0), 1280x1024.
  shell::headless::HeadlessApp& app(std::vector<Monitor> monitors = {mon("HDMI-1", 0, 0), mon("DP-1", 1920, 0, 1280, 1024)},
                                    bool with_main = true) {
    if (!app_) {
      shell::Builder builder;
      test::allow_pos_page(builder);
      builder.command_handler(&commands::dispatch_command);
      auto cfg = test::main_config("test.mirvak.pos", "https://10.0.0.2/tables/3?x=1");
      // Clearing the configured windows leaves the application without a main window.
      if (!with_main) cfg.windows.clear();
      shell::headless::Options o;
      o.monitors = std::move(monitors);
      app_ = shell::headless::build(builder, cfg, o);
      app_->start();
    }
    return *app_;
  }
  Reply invoke(const std::string& name, const json& payload = json::object()) {
    // Calls come from the main window when it exists and otherwise from an empty label, always
    // with the POS page as origin.
    return app().invoke(name, payload, app().window("main") ? "main" : "", test::kPosPage);
  }
  std::shared_ptr<shell::headless::HeadlessWindow> display() { return app().headless_window(kDisplayLabel); }

  test::PrivateHome home;
  std::shared_ptr<shell::headless::HeadlessApp> app_;
};

TEST_F(CustomerDisplay, OpensFullScreenOnTheSecondMonitor) {
  EXPECT_EQ(invoke("display_is_open"), (Reply{true, "false"}));
  EXPECT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{true, "null"}));
  auto w = display();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title(), "Mirvak POS — Customer Display");
  EXPECT_EQ(w->url(), "https://10.0.0.2/customer-display");
  // Position and size are those of DP-1, the monitor not at the origin, per the pick_monitor rules
  // above.
  EXPECT_EQ(w->options().position, (shell::LogicalPosition{1920, 0}));
  EXPECT_EQ(w->options().width, 1280);
  EXPECT_EQ(w->options().height, 1024);
  EXPECT_EQ(w->outer_position(), (shell::PhysicalPosition{1920, 0}));
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_FALSE(w->is_decorated());
  EXPECT_TRUE(w->is_resizable());
  EXPECT_FALSE(w->menu().has_value());
  EXPECT_EQ(invoke("display_is_open"), (Reply{true, "true"}));

  // Events reach the display's page too.
  app().emit_json_text("kiosk:fullscreen", "true");
  app().pump();
  // After pumping, the emitted event was delivered to both windows, the display included.
  EXPECT_THAT(app().events_named("kiosk:fullscreen").back().windows, ::testing::ElementsAre("main", "customer-display"));

  EXPECT_EQ(invoke("display_close"), (Reply{true, "null"}));
  app().pump();
  EXPECT_EQ(invoke("display_is_open"), (Reply{true, "false"}));
  // A second close with no display open still answers null.
  EXPECT_EQ(invoke("display_close"), (Reply{true, "null"}));
}

TEST_F(CustomerDisplay, WindowedOnANamedMonitor) {
  app();
  EXPECT_EQ(invoke("display_open", {{"args", {{"monitor_name", "HDMI-1"}, {"fullscreen", false}, {"path", "cd"}}}}),
            (Reply{true, "null"}));
  auto w = display();
  ASSERT_NE(w, nullptr);
  // The relative "cd" replaces /tables/3?x=1 on the main window's origin.
  EXPECT_EQ(w->url(), "https://10.0.0.2/cd");
  EXPECT_FALSE(w->is_fullscreen());
  EXPECT_TRUE(w->is_decorated());
  // A windowed display on HDMI-1 takes that monitor's full 1920x1080 size.
  EXPECT_EQ(w->inner_size(), (shell::PhysicalSize{1920, 1080}));
}

TEST_F(CustomerDisplay, PathsAreOpenedPercentEncoded) {
  app();
  // Spaces, '|' and UTF-8 bytes such as C3 A9 are percent-encoded. Existing %XX escapes and the
  // reserved characters in the last case are left unchanged, and query and fragment are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/menu board", "https://10.0.0.2/menu%20board"},
      {"caf\xC3\xA9 menu", "https://10.0.0.2/caf%C3%A9%20menu"},
      {"/lane|2", "https://10.0.0.2/lane%7C2"},
      {"/cd?name=Zo\xC3\xAB&lane=2#top", "https://10.0.0.2/cd?name=Zo%C3%AB&lane=2#top"},
      // Escapes already there stay as they are.
      {"/menu%20board/50%25 off", "https://10.0.0.2/menu%20board/50%25%20off"},
      {"http://10.0.0.5:8080/cd lane", "http://10.0.0.5:8080/cd%20lane"},
      {"/a_b-c.d~e/!$&'()*+,;=:@", "https://10.0.0.2/a_b-c.d~e/!$&'()*+,;=:@"},
  };
  for (const auto& [path, want] : cases) {
    const Reply r = invoke("display_open", {{"args", {{"path", path}}}});
    ASSERT_TRUE(r.ok) << path << ": " << r.text;
    ASSERT_NE(display(), nullptr) << path;
    EXPECT_EQ(display()->url(), want) << path;
    // Closing and pumping between cases makes each case open a new window, so its URL is the new
    // one.
    invoke("display_close");
    app().pump();
  }
}

TEST_F(CustomerDisplay, ItsOwnPageIsAnsweredBeforeTheWindowGoes) {
  ASSERT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{true, "null"}));
  // display_close called from the display's own page answers null while its window still exists.
  // The window disappears only later.
  EXPECT_EQ(app().invoke("display_close", json::object(), std::string(kDisplayLabel), test::kPosPage),
            (Reply{true, "null"}));
  EXPECT_NE(display(), nullptr);
  EXPECT_TRUE(app().wait_for([&] { return display() == nullptr; }));
  EXPECT_EQ(invoke("display_is_open"), (Reply{true, "false"}));
}

TEST_F(CustomerDisplay, AnOpenWindowIsOnlyShownAndFocused) {
  ASSERT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{true, "null"}));
  auto w = display();
  w->hide();
  w->user_focus(false);
  app().headless_window("main")->set_url("http://elsewhere:9/");
  // Another monitor, even one that is not there, and another address change nothing.
  EXPECT_EQ(invoke("display_open", {{"args", {{"monitor_name", "NOPE"}, {"path", "/x"}, {"fullscreen", false}}}}),
            (Reply{true, "null"}));
  EXPECT_EQ(display(), w);
  EXPECT_TRUE(w->is_visible());
  EXPECT_TRUE(w->is_focused());
  EXPECT_EQ(w->outer_position(), (shell::PhysicalPosition{1920, 0}));
  EXPECT_TRUE(w->is_fullscreen());
  // No navigation, so the page is not reloaded on the new path.
  EXPECT_TRUE(w->navigations().empty());
  // Failures of show and focus are ignored.
  w->fail("show", "gone");
  w->fail("set_focus", "gone");
  EXPECT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{true, "null"}));
}

TEST_F(CustomerDisplay, Failures) {
  app();
  struct Case {
    json args;
    const char* text;
  };
  const Case cases[] = {
      {{{"monitor_name", "hdmi-1"}}, "monitor 'hdmi-1' not found"},
      {{{"path", "httpdocs/page"}}, "invalid customer display URL httpdocs/page: "},
      {{{"path", "/50%off"}}, "invalid customer display URL https://10.0.0.2/50%off: "},
      {{{"fullscreen", nullptr}}, "invalid args `args` for command `display_open`: invalid type: null, expected a boolean"},
      {{{"path", 5}}, "invalid args `args` for command `display_open`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    const Reply r = invoke("display_open", {{"args", c.args}});
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_THAT(r.text, ::testing::StartsWith(c.text)) << c.args;
    EXPECT_EQ(display(), nullptr);
  }
  // The parser's reason after the prefix is not empty.
  EXPECT_GT(invoke("display_open", {{"args", {{"path", "httpdocs/page"}}}}).text.size(),
            std::string("invalid customer display URL httpdocs/page: ").size());

  // Failures injected on the main window reach the reply text unchanged. Both opening and listing
  // depend on reading monitors through the main window.
  app().headless_window("main")->fail("available_monitors", "no screen");
  EXPECT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{false, "no screen"}));
  EXPECT_EQ(invoke("display_list_monitors"), (Reply{false, "no screen"}));
  app().headless_window("main")->clear_failures();
  // The display address is built from the main window's URL, so failing to read it fails the
  // opening.
  app().headless_window("main")->fail("url", "no page");
  EXPECT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{false, "no page"}));
  app().headless_window("main")->clear_failures();
  app().fail_create_window("window system says no");
  // When window creation fails, no display is left behind, as display_is_open below confirms.
  EXPECT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{false, "window system says no"}));
  EXPECT_EQ(invoke("display_is_open"), (Reply{true, "false"}));
}

TEST_F(CustomerDisplay, NoMonitorsAndNoMainWindow) {
  // With no monitors, opening fails but listing answers an empty array.
  app({});
  EXPECT_EQ(invoke("display_open", {{"args", json::object()}}), (Reply{false, "no monitors available"}));
  EXPECT_EQ(invoke("display_list_monitors"), (Reply{true, "[]"}));
}

TEST_F(CustomerDisplay, MainWindowMissing) {
  // Opening and listing need the main window. Checking and closing do not, and still succeed.
  app({mon("A", 0, 0)}, false);
  EXPECT_EQ(invoke("display_open", {{"args", json::object()}}),
            (Reply{false, "main window missing — cannot place customer display"}));
  EXPECT_EQ(invoke("display_list_monitors"), (Reply{false, "main window missing — cannot read monitor list"}));
  EXPECT_EQ(invoke("display_is_open"), (Reply{true, "false"}));
  EXPECT_EQ(invoke("display_close"), (Reply{true, "null"}));
}

// With remembered window state: each opening is full screen and undecorated, or windowed and
// decorated, as its request asks, whatever the last one was, also after a restart; the
// remembered size and position are what the window is created with before it is placed.
TEST(CustomerDisplayWindowState, TheRequestDecidesFullScreenAndDecorations) {
  // Both starts below run while this one home is in scope.
  test::PrivateHome home;
  const auto start = [] {
    shell::Builder builder;
    test::allow_pos_page(builder);
    builder.command_handler(&commands::dispatch_command);
    builder.plugin(shell::plugins::window_state());
    shell::headless::Options o;
    o.monitors = {mon("HDMI-1", 0, 0), mon("DP-1", 1920, 0, 1280, 1024)};
    auto app = shell::headless::build(builder, test::main_config("test.mirvak.pos", "https://10.0.0.2/"), o);
    app->start();
    return app;
  };
  const auto open = [](shell::headless::HeadlessApp& app, const json& args) {
    EXPECT_EQ(app.invoke("display_open", {{"args", args}}, "main", test::kPosPage), (Reply{true, "null"})) << args;
    return app.headless_window(kDisplayLabel);
  };
  const auto close = [](shell::headless::HeadlessApp& app) {
    EXPECT_EQ(app.invoke("display_close", json::object(), "main", test::kPosPage), (Reply{true, "null"}));
    app.pump();
    EXPECT_EQ(app.headless_window(kDisplayLabel), nullptr);
  };
  const json windowed = {{"fullscreen", false}}, full = json::object();

  auto app = start();
  for (const json& args : {full, windowed, full, windowed}) {
    // The full-screen request is the empty object; the windowed one carries "fullscreen":false.
    const bool fullscreen = args.empty();
    auto w = open(*app, args);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->is_fullscreen(), fullscreen) << args;
    EXPECT_EQ(w->is_decorated(), !fullscreen) << args;
    // Whatever was remembered, each opening is placed on DP-1 at (1920,0) with that monitor's
    // 1280x1024 size.
    EXPECT_EQ(w->outer_position(), (shell::PhysicalPosition{1920, 0})) << args;
    EXPECT_EQ(w->inner_size(), (shell::PhysicalSize{1280, 1024})) << args;
    if (!fullscreen) {
      // Moves and resizes by the user on a windowed display become the remembered state.
      w->user_move({100, 50});
      w->user_resize({800, 600});
    }
    close(*app);
  }

  // Full screen when the application ends: that is what the next start remembers.
  open(*app, full);
  app->exit(0);
  auto next = start();
  auto w = open(*next, windowed);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->is_fullscreen());
  EXPECT_TRUE(w->is_decorated());
  // The window is created with the remembered (100,50) and 800x600 from the earlier windowed
  // openings. It is then placed on DP-1, as the next two checks show.
  EXPECT_EQ(w->options().position, (shell::LogicalPosition{100, 50}));
  EXPECT_EQ(w->options().width, 800);
  EXPECT_EQ(w->options().height, 600);
  EXPECT_EQ(w->outer_position(), (shell::PhysicalPosition{1920, 0}));
  EXPECT_EQ(w->inner_size(), (shell::PhysicalSize{1280, 1024}));
  close(*next);
  w = open(*next, full);
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_FALSE(w->is_decorated());
}

TEST_F(CustomerDisplay, ListMonitors) {
  // An unnamed monitor is listed with a null name. is_primary_guess is true only for the monitor
  // at the origin.
  app({mon("HDMI-1", 0, 0), mon(std::nullopt, -1280, 0, 1280, 1024)});
  EXPECT_EQ(invoke("display_list_monitors"),
            (Reply{true, R"([{"name":"HDMI-1","width":1920,"height":1080,"x":0,"y":0,"is_primary_guess":true},)"
                         R"({"name":null,"width":1280,"height":1024,"x":-1280,"y":0,"is_primary_guess":false}])"}));
}

}  // namespace
}  // namespace mirvak::commands
