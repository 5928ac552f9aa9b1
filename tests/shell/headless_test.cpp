/*
 * Tests for the headless shell. A Fixture registers window, menu and command handlers on a
 * Builder, and headless::build turns that Builder into a HeadlessApp. The HeadlessApp records
 * emits, scripts, navigations, tray tooltips and window changes so tests can check them
 * afterwards. Work sent from other threads, and window changes made during a call, only take
 * effect once the test pumps or waits on the main thread. Tests also inject failures into window
 * operations, window creation and tray builds, and check the exact error text each one reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/headless/headless.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"

namespace mirvak::shell {
namespace {

using headless::HeadlessApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Standard config with one "main" window shaped by test::till_window and a tray with an empty
// first field. ConfiguredWindowAndTrayExistAtBuild expects that tray under the id "main", with
// this tooltip and no menu.
AppConfig main_config() {
  AppConfig cfg = test::main_config("test.mirvak.pos", "https://app.mirvak.example/biller");
  test::till_window(cfg.windows.front());
  cfg.tray = TrayConfig{"", Image{}, "Mirvak POS — Running", true};
  return cfg;
}

// Handlers registered in the constructor apply to every app built from this builder, so a test
// that adds more (setup, manage, plugin) must do so before calling build().
struct Fixture : ::testing::Test {
  Builder builder;
  // Label and kind of every window event the app-wide handler saw, in arrival order.
  std::vector<std::pair<std::string, WindowEventKind>> app_events;
  // The app-wide handler prefixes ids with "app:" and tray handlers use "tray:", so one list shows
  // the order across both.
  std::vector<std::string> menu_ids;

  Fixture() {
    // The own-command gate has tests of its own; every page these tests call from passes it.
    builder.own_command_origins({"https://app.mirvak.example", "http://evil.example:8080"});
    builder.on_window_event([this](AppHandle&, Window& w, const WindowEvent& e) {
      app_events.emplace_back(w.label(), e.kind);
      // Refusing the close request for main keeps it alive in CloseRequestsCanBeRefused; any other
      // window closes normally.
      if (w.label() == "main" && e.kind == WindowEventKind::CloseRequested) e.prevent_close();
    });
    builder.on_menu_event([this](AppHandle&, const std::string& id) { menu_ids.push_back("app:" + id); });
    // Returning false for an unknown name makes the app answer "Command <name> not found".
    // Returning true means handled, whether or not the responder was used.
    builder.command_handler([](AppHandle& app, CommandCall& call) {
      if (call.name == "echo") {
        // ordered_json keeps insertion order, so the reply text in CommandRoad matches the
        // expected string key for key.
        nlohmann::ordered_json r;
        r["name"] = call.name;
        r["label"] = call.window_label;
        r["origin"] = call.origin;
        r["url"] = call.url;
        r["bytes"] = call.payload.is_bytes();
        r["text"] = call.payload.json_text();
        call.responder.resolve(r);
        return true;
      }
      // The nested error reaches the caller as the joined text "outer: inner".
      if (call.name == "fail") throw core::Error("outer", core::Error("inner"));
      // Handled but never resolved, so the app itself answers "command silent returned without an
      // answer".
      if (call.name == "silent") return true;
      // Only the first resolve counts; CommandRoad expects the reply "1".
      if (call.name == "twice") {
        call.responder.resolve(nlohmann::json(1));
        call.responder.resolve(nlohmann::json(2));
        return true;
      }
      // Toggles main's fullscreen and answers the new state. The Resized event this causes reaches
      // listeners only in the pump that follows the call.
      if (call.name == "fullscreen") {
        auto w = app.window("main");
        w->set_fullscreen(!w->is_fullscreen());
        call.responder.resolve(nlohmann::json(w->is_fullscreen()));
        return true;
      }
      return false;
    });
  }

  // The defaults give the standard config and options; tests pass their own monitors or tray
  // failure through o.
  std::shared_ptr<HeadlessApp> build(AppConfig cfg = main_config(), headless::Options o = {}) {
    return headless::build(builder, std::move(cfg), std::move(o));
  }
};

// state<T> is looked up by type: Db was managed and is found, while Health never was and yields
// null.
TEST_F(Fixture, ManagedStateByType) {
  struct Db {
    int v;
  };
  struct Health {};
  builder.manage(std::make_shared<Db>(Db{7}));
  auto app = build();
  ASSERT_NE(app->state<Db>(), nullptr);
  EXPECT_EQ(app->state<Db>()->v, 7);
  EXPECT_EQ(app->state<Health>(), nullptr);
}

// plugins() keeps registration order, and each plugin carries its default settings as JSON.
TEST_F(Fixture, PluginsKeepOrderAndSettings) {
  int calls = 0;
  builder.plugin(plugins::single_instance([&](AppHandle&, std::vector<std::string>, std::string) { ++calls; }))
      .plugin(plugins::shell())
      .plugin(plugins::dialog())
      .plugin(plugins::process())
      .plugin(plugins::updater())
      .plugin(plugins::window_state())
      .plugin(plugins::autostart({"--mirvak-autostart"}));
  auto app = build();
  std::vector<std::string> names;
  for (const auto& p : app->plugins()) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("single-instance", "shell", "dialog", "process", "updater", "window-state",
                                 "autostart"));
  EXPECT_EQ(app->plugin("window-state")->settings.dump(),
            R"({"filename":".window-state.json","state_flags":["size","position","maximized","visible",)"
            R"("decorations","fullscreen"],"denylist":[]})");
  EXPECT_EQ(app->plugin("autostart")->settings.dump(), R"({"args":["--mirvak-autostart"]})");
  EXPECT_EQ(app->plugin("shell")->settings.dump(), "{}");
  EXPECT_EQ(app->plugin("nope"), nullptr);
  // The single-instance callback is kept on the plugin entry and can be called directly; calls
  // proves it ran once.
  ASSERT_TRUE(app->plugin("single-instance")->on_second_instance);
  app->plugin("single-instance")->on_second_instance(*app, {}, "");
  EXPECT_EQ(calls, 1);
}

TEST_F(Fixture, ConfiguredWindowAndTrayExistAtBuild) {
  auto app = build();
  auto w = app->headless_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(app->window("main"), w);
  EXPECT_EQ(app->window("customer-display"), nullptr);
  EXPECT_EQ(w->title(), "Mirvak POS");
  EXPECT_EQ(w->url(), "https://app.mirvak.example/biller");
  EXPECT_TRUE(w->is_maximized());
  EXPECT_TRUE(w->is_visible());
  EXPECT_EQ(w->inner_size(), (PhysicalSize{1920, 1080}));  // maximized on the only monitor
  // Unmaximizing restores the configured 1440x900. Centring it on the 1920x1080 monitor gives x =
  // (1920-1440)/2 = 240 and y = (1080-900)/2 = 90.
  w->unmaximize();
  EXPECT_EQ(w->inner_size(), (PhysicalSize{1440, 900}));
  EXPECT_EQ(w->outer_position(), (PhysicalPosition{240, 90}));  // centred
  // A request for 100x100 is raised to the configured minimum of 1024x700.
  w->set_size({100, 100});
  EXPECT_EQ(w->inner_size(), (PhysicalSize{1024, 700}));  // never below the minimum

  EXPECT_THAT(app->tray_ids(), ElementsAre("main"));
  EXPECT_EQ(app->tray_by_id("main")->tooltip(), "Mirvak POS — Running");
  EXPECT_FALSE(app->headless_tray("main")->options().menu);
}

// Setup runs in start(), not in build(). Windows already exist by then, and a second start() does
// not run it again.
TEST_F(Fixture, SetupRunsOnceAfterWindowsExist) {
  int runs = 0;
  bool saw_main = false;
  builder.setup([&](AppHandle& app) {
    ++runs;
    saw_main = app.window("main") != nullptr;
  });
  auto app = build();
  EXPECT_EQ(runs, 0);
  app->start();
  app->start();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(saw_main);
}

// start() rethrows the setup error wrapped in two more layers; chain_text joins every layer with
// ": ".
TEST_F(Fixture, SetupFailureIsReported) {
  builder.setup([](AppHandle&) { throw core::Error("menu", core::Error("no menus today")); });
  auto app = build();
  try {
    app->start();
    FAIL() << "setup failure not reported";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "Failed to setup app: error encountered during setup hook: menu: no menus today");
  }
}

// Each emit records its name, its serialized payload and the windows it reached. With only main
// open, every record lists main.
TEST_F(Fixture, EmitsAreRecordedInOrderWithTheirText) {
  auto app = build();
  app->emit("kiosk:fullscreen", true);
  app->emit("kiosk:close-requested", nullptr);
  nlohmann::ordered_json rec;
  rec["online"] = true;
  rec["pending"] = 3;
  rec["failed"] = 0;
  app->emit_ordered("sync:status-changed", rec);
  // nlohmann::json sorts object keys, so "a" comes before "z". emit_ordered instead keeps
  // insertion order, as ev[2] shows.
  app->emit("app:health", nlohmann::json{{"z", 1}, {"a", 2}});
  auto ev = app->events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].name, "kiosk:fullscreen");
  EXPECT_EQ(ev[0].payload_text, "true");
  EXPECT_THAT(ev[0].windows, ElementsAre("main"));
  EXPECT_EQ(ev[1].payload_text, "null");
  EXPECT_EQ(ev[2].payload_text, R"({"online":true,"pending":3,"failed":0})");
  EXPECT_EQ(ev[3].payload_text, R"({"a":2,"z":1})");
  EXPECT_EQ(app->events_named("kiosk:fullscreen").size(), 1u);
  app->clear_events();
  EXPECT_TRUE(app->events().empty());
}

// A stored text that is not UTF-8 must not cost the event: it goes out with U+FFFD in place of
// each bad byte, to every web view or to the one named, from the main thread or a worker.
TEST_F(Fixture, EventTextsThatAreNotUtf8GoOutWithReplacements) {
  // to_main_only picks emit_json_text_to("main") over emit_json_text, and from_worker sends from
  // another thread; want_* is the text expected once recorded.
  struct Case {
    const char* what;
    bool to_main_only;
    bool from_worker;
    std::string name, payload, want_name, want_payload;
  };
  const std::string bad_payload = "\"caf\xE9 \xF0\x9F\"", fixed_payload = "\"caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\"";
  const Case cases[] = {
      {"payload, to all", false, false, "scale:error", bad_payload, "scale:error", fixed_payload},
      {"payload, to all, from a worker", false, true, "scale:error", bad_payload, "scale:error", fixed_payload},
      {"payload, to main", true, false, "scale:error", bad_payload, "scale:error", fixed_payload},
      {"payload, to main, from a worker", true, true, "scale:error", bad_payload, "scale:error", fixed_payload},
      {"name", false, false, "scale:\xFF" "error", "null", "scale:\xEF\xBF\xBD" "error", "null"},
      {"valid text is kept", false, false, "scale:reading", "\"\xE2\x82\xB9 5\"", "scale:reading",
       "\"\xE2\x82\xB9 5\""},
  };
  // A fresh app per case keeps an earlier case's event out of the single-event check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = build();
    auto send = [&] {
      if (c.to_main_only)
        app->emit_json_text_to("main", c.name, c.payload);
      else
        app->emit_json_text(c.name, c.payload);
    };
    // The worker thread is joined at once, but its emit is only delivered later on the main
    // thread.
    if (c.from_worker)
      std::thread(send).join();
    else
      send();
    // Worker emits appear only once the main thread waits, so the test waits instead of reading
    // events() straight away.
    ASSERT_TRUE(app->wait_for([&] { return !app->events().empty(); }));
    auto ev = app->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, c.want_name);
    EXPECT_EQ(ev[0].payload_text, c.want_payload);
    // Both the broadcast and the send to "main" record main as the only target.
    EXPECT_THAT(ev[0].windows, ElementsAre("main"));
  }
}

TEST_F(Fixture, WorkFromOtherThreadsRunsOnTheMainThread) {
  auto app = build();
  std::thread::id ran_on;
  std::thread t([&] {
    app->emit("scale:reading", 1.5);
    // Queued to run on the main thread; ran_on proves the closure ran on the test's thread, not
    // the worker.
    app->run_on_main_thread([&] { ran_on = std::this_thread::get_id(); });
  });
  t.join();
  EXPECT_TRUE(app->events().empty());  // not yet delivered
  ASSERT_TRUE(app->wait_for_event("scale:reading"));
  EXPECT_EQ(app->events()[0].payload_text, "1.5");
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Window operations off the main thread are refused rather than racing.
  std::string error;
  // Unlike emits, window operations from a non-main thread are not queued; they throw at once.
  std::thread([&] {
    try {
      app->window("main")->show();
    } catch (const core::Error& e) {
      error = e.chain_text();
    }
  }).join();
  EXPECT_EQ(error, "window operation show called off the main thread");
}

TEST_F(Fixture, CommandRoad) {
  auto app = build();
  // Without a window or URL argument, the call comes from main at its configured page URL.
  auto echo = app->invoke("echo", {{"args", {{"a", 1}}}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.text,
            R"({"name":"echo","label":"main","origin":"https://app.mirvak.example",)"
            R"("url":"https://app.mirvak.example/biller","bytes":false,"text":"{\"args\":{\"a\":1}}"})");

  // The origin is the calling page URL with its path dropped and its port kept; that origin is
  // listed in own_command_origins, so the call passes the gate.
  auto from_other = app->invoke("echo", nlohmann::json::object(), "main", "http://evil.example:8080/x");
  EXPECT_EQ(nlohmann::json::parse(from_other.text)["origin"], "http://evil.example:8080");

  // A byte payload reaches the handler as bytes, and is_bytes() reports true.
  auto bytes = app->invoke_payload("echo", Payload::from_bytes({1, 2}));
  EXPECT_TRUE(nlohmann::json::parse(bytes.text)["bytes"].get<bool>());

  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"app_info ", {false, "Command app_info  not found"}},
      {"fail", {false, "outer: inner"}},
      {"silent", {false, "command silent returned without an answer"}},
      {"twice", {true, "1"}},
  };
  // Reply compares both the ok flag and the text.
  for (const auto& c : cases) EXPECT_EQ(app->invoke(c.name), c.reply) << c.name;
}

TEST_F(Fixture, StateChangesReachListenersAfterTheCall) {
  auto app = build();
  auto w = app->headless_window("main");
  std::vector<PhysicalSize> sizes;
  // A listener on one window sees only that window's events.
  w->on_event([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Resized) sizes.push_back(e.size);
  });
  w->unmaximize();
  // unmaximize() only queues the Resized event; the pump delivers it.
  app->pump();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], (PhysicalSize{1440, 900}));

  auto reply = app->invoke("fullscreen");
  EXPECT_EQ(reply, (Reply{true, "true"}));
  ASSERT_EQ(sizes.size(), 2u);  // delivered by the pump that follows the call
  EXPECT_EQ(sizes[1], (PhysicalSize{1920, 1080}));
  w->set_fullscreen(true);  // no change, no event
  app->pump();
  EXPECT_EQ(sizes.size(), 2u);
  // The app-wide handler also saw the last Resized, labelled main.
  EXPECT_EQ(app_events.back(), std::make_pair(std::string("main"), WindowEventKind::Resized));
}

TEST_F(Fixture, CloseRequestsCanBeRefused) {
  auto app = build();
  auto main = app->headless_window("main");
  // user_close raises CloseRequested, which the fixture refuses, so main stays registered.
  main->user_close();
  EXPECT_EQ(app->window("main"), main);
  // Even a direct close, once pumped, leaves main undestroyed here.
  main->close();
  app->pump();
  EXPECT_FALSE(main->destroyed());

  WindowOptions o;
  o.label = "customer-display";
  o.url = "https://10.0.0.2/customer-display";
  o.position = LogicalPosition{1920, 0};
  o.width = 1280;
  o.height = 1024;
  o.decorations = false;
  auto cd = app->create_window(o);
  // Logical and physical positions match here, so 1920,0 comes through unchanged.
  EXPECT_EQ(cd->outer_position(), (PhysicalPosition{1920, 0}));
  EXPECT_FALSE(cd->is_decorated());
  EXPECT_EQ(app->windows().size(), 2u);
  // A second window with a live label is refused.
  EXPECT_THROW(app->create_window(o), core::Error);

  cd->close();
  EXPECT_NE(app->window("customer-display"), nullptr);  // closing goes through the loop
  app->pump();
  // After the pump the label is unregistered, and cd's handle now throws on any operation.
  EXPECT_EQ(app->window("customer-display"), nullptr);
  try {
    cd->show();
    ADD_FAILURE() << "a destroyed window was shown";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "window customer-display was destroyed");
  }
  EXPECT_EQ(app_events.back(), std::make_pair(std::string("customer-display"), WindowEventKind::Destroyed));
  app->create_window(o);  // the label is free again
}

TEST_F(Fixture, WindowOperationsFailOnRequest) {
  auto app = build();
  auto w = app->headless_window("main");
  // fail(op, text) makes that operation throw a core::Error carrying the text. The failed
  // set_fullscreen leaves the state unchanged, and clear_failures removes every injected failure.
  w->fail("set_fullscreen", "the window system said no");
  w->fail("available_monitors", "no monitors for you");
  try {
    w->set_fullscreen(true);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "the window system said no");
  }
  EXPECT_FALSE(w->is_fullscreen());
  EXPECT_THROW(w->available_monitors(), core::Error);
  w->clear_failures();
  EXPECT_EQ(w->available_monitors().size(), 1u);

  // Every later create_window call throws until the failure is lifted.
  app->fail_create_window("cannot create");
  WindowOptions o;
  o.label = "customer-display";
  EXPECT_THROW(app->create_window(o), core::Error);
}

TEST_F(Fixture, MonitorsComeFromTheTest) {
  headless::Options opts;
  // These monitors replace the single default monitor, and a monitor may have no name.
  opts.monitors = {Monitor{"DP-1", {0, 0}, {1920, 1080}, 1.0}, Monitor{"HDMI-1", {1920, 0}, {1280, 1024}, 1.0},
                   Monitor{std::nullopt, {-1280, 0}, {1280, 1024}, 1.0}};
  auto app = build(main_config(), opts);
  auto w = app->window("main");
  auto ms = w->available_monitors();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1].name, "HDMI-1");
  EXPECT_FALSE(ms[2].name);
  EXPECT_EQ(w->primary_monitor()->name, "DP-1");
  // Main starts maximized on DP-1, which is also the first monitor listed.
  EXPECT_EQ(w->current_monitor()->name, "DP-1");
  w->unmaximize();
  // x = 2000 lies in HDMI-1's span of 1920 to 3200, so the current monitor changes.
  w->set_position({2000, 10});
  EXPECT_EQ(w->current_monitor()->name, "HDMI-1");
  // With no monitors, current_monitor is empty and available_monitors returns nothing.
  app->set_monitors({});
  EXPECT_FALSE(w->current_monitor());
  EXPECT_TRUE(w->available_monitors().empty());
}

TEST_F(Fixture, TrayAndMenus) {
  auto app = build();
  std::vector<std::string> clicks;
  TrayOptions t;
  t.id = "mirvak-tray";
  t.tooltip = "Mirvak POS — starting…";
  t.menu = Menu{{MenuItem{"tray-show", "Show POS"}, MenuEntry::separator(), MenuItem{"tray-quit", "Quit Mirvak POS"}}};
  t.menu_on_left_click = false;
  t.on_menu_event = [&](AppHandle& a, const std::string& id) {
    menu_ids.push_back("tray:" + id);
    // exit(0) from the tray handler sets the code that run_until_exit returns below.
    if (id == "tray-quit") a.exit(0);
  };
  t.on_icon_event = [&](AppHandle&, Tray& tray, const TrayIconEvent& e) {
    clicks.push_back(tray.id() + (e.button == MouseButton::Left ? ":left" : ":other") +
                     (e.state == MouseButtonState::Up ? ":up" : ":down"));
  };
  auto tray = app->build_tray(t);
  EXPECT_EQ(app->tray_by_id("mirvak-tray"), tray);
  EXPECT_THROW(app->build_tray(t), core::Error);  // one icon per id

  // A tooltip set from a worker is visible as soon as the thread is joined, and tooltips() keeps
  // every value, starting with the one the tray was built with.
  std::thread([&] { app->tray_by_id("mirvak-tray")->set_tooltip("Mirvak POS — online"); }).join();
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — online");
  EXPECT_THAT(app->headless_tray("mirvak-tray")->tooltips(),
              ElementsAre("Mirvak POS — starting…", "Mirvak POS — online"));

  app->headless_tray("mirvak-tray")->click(MouseButton::Left, MouseButtonState::Down);
  app->headless_tray("mirvak-tray")->click(MouseButton::Left, MouseButtonState::Up);
  EXPECT_THAT(clicks, ElementsAre("mirvak-tray:left:down", "mirvak-tray:left:up"));

  // Menu handlers are application-wide.
  app->menu_event("toggle-kiosk");
  app->menu_event("tray-quit");
  // Each menu_event goes first to the app-wide handler and then to the tray's handler, even for
  // ids that are not in the tray menu.
  EXPECT_THAT(menu_ids, ElementsAre("app:toggle-kiosk", "tray:toggle-kiosk", "app:tray-quit", "tray:tray-quit"));
  EXPECT_EQ(app->run_until_exit(), 0);
}

TEST_F(Fixture, TrayBuildCanFail) {
  headless::Options o;
  // tray_failure makes build_tray throw with this text and register no tray;
  // fail_tray_build(std::nullopt) lifts the failure.
  o.tray_failure = "no notification area";
  auto app = build(main_config(), o);
  TrayOptions t;
  t.id = "mirvak-tray";
  try {
    app->build_tray(t);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "no notification area");
  }
  EXPECT_EQ(app->tray_by_id("mirvak-tray"), nullptr);
  app->fail_tray_build(std::nullopt);
  EXPECT_NE(app->build_tray(t), nullptr);
}

TEST_F(Fixture, MenusAndScriptsAreRecorded) {
  auto app = build();
  auto w = app->headless_window("main");
  // eval stores the script text exactly as given, quotes included.
  w->eval("window.location.replace(\"https://pos.mirvak.example\")");
  w->set_menu(Menu{{Submenu{"View", true, {MenuItem{"toggle-kiosk", "Toggle Fullscreen", true, "F11"}}}}});
  EXPECT_THAT(w->scripts(), ElementsAre("window.location.replace(\"https://pos.mirvak.example\")"));
  ASSERT_TRUE(w->menu());
  EXPECT_EQ(w->menu()->items[0].children[0].item.id, "toggle-kiosk");
  w->fail("set_menu", "menu refused");
  // An injected set_menu failure makes the call throw.
  EXPECT_THROW(w->set_menu(Menu{}), core::Error);
}

TEST_F(Fixture, NavigationsAreRecordedApartFromScripts) {
  auto app = build();
  auto w = app->headless_window("main");
  const std::string before = w->url();
  // navigate records URLs apart from scripts and leaves url() as it was.
  w->navigate("https://pos.mirvak.example/?a=\"b\"");
  w->navigate("https://pos.mirvak.example/next");
  EXPECT_THAT(w->navigations(),
              ElementsAre("https://pos.mirvak.example/?a=\"b\"", "https://pos.mirvak.example/next"));
  EXPECT_THAT(w->scripts(), IsEmpty());
  EXPECT_EQ(w->url(), before);
  w->fail("navigate", "web view gone");
  EXPECT_THROW(w->navigate("https://pos.mirvak.example/"), core::Error);
  // A navigate that threw is not recorded.
  EXPECT_EQ(w->navigations().size(), 2u);
}

TEST_F(Fixture, ExitKeepsTheFirstCode) {
  auto app = build();
  // No code exists until exit is called.
  EXPECT_FALSE(app->exit_code());
  std::thread([&] { app->exit(3); }).join();
  app->exit(0);
  // The worker's exit(3), made first, is the code returned; the later exit(0) does not replace it.
  EXPECT_EQ(app->run_until_exit(), 3);
}

}  // namespace
}  // namespace mirvak::shell
