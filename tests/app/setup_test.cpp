/*
 * Tests how start-up assembles the POS desktop app on the headless shell backend. Harness builds
 * the app the way start-up does, with stub background tasks that only record their start, and each
 * test calls start() and then inspects the main window, the two tray icons, the menus, the emitted
 * events, replies to invoked commands and the captured log. The cases cover the normal start, an
 * autostart launch that hides the window, a missing main window, tray build failures, second
 * launches, the kiosk toggle, refused close requests, tray clicks and menu items, and the order in
 * which the tasks start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "app/menus.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dispatch.hpp"
#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "support/test_env.hpp"

namespace mirvak::app {
namespace {

using shell::headless::HeadlessApp;
using shell::MenuEntry;
using shell::MouseButton;
using shell::MouseButtonState;
using shell::Reply;
using shell::TrayIconEvent;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The page the main window is expected to navigate to, the only origin allowed to invoke commands,
// and the URL the probe stub records.
constexpr const char* kPosUrl = "https://pos.mirvak.example/";

// Knobs for Harness: tray_failure makes the tray build fail so no mirvak-tray exists, while
// tray_host_missing still yields an icon that reports itself undocked.
struct Options {
  bool main_window = true;
  bool health = true;
  bool autostart = false;
  std::optional<std::string> tray_failure;
  std::optional<std::string> tray_host_missing;
};

// The application as start-up assembles it, on the headless backend.
struct Harness {
  test::PrivateHome home;
  std::shared_ptr<commands::CommandTable> table = std::make_shared<commands::CommandTable>();
  std::shared_ptr<HeadlessApp> app;
  // What setup_app started, in order; the real tasks are tested with the store.
  std::shared_ptr<std::vector<std::string>> started = std::make_shared<std::vector<std::string>>();

  // Registers the desktop commands, installs handlers, builds a SetupContext and stub tasks, then
  // hands everything to the headless builder; nothing in setup_app runs until a test calls
  // app->start().
  explicit Harness(Options o = {}) {
    commands::register_desktop_commands(*table);
    shell::Builder b;
    install_handlers(b);
    auto health = std::make_shared<sync::HealthHandle>();
    // The health handle is managed and put into the context only when the option is on; otherwise
    // the context carries null.
    if (o.health) b.manage(health);
    // pos_url, device id and the autostart flag are the fields later checked, through the stubs'
    // records and the window's visibility.
    SetupContext ctx{kPosUrl, "device-1", nullptr, o.health ? health : nullptr, nullptr, o.autostart};
    BackgroundTasks tasks;
    // Each stub appends one line, so tests can check both the order of the starts and that the
    // context reached the tasks, e.g. "lan device-1".
    tasks.sync_daemon = [s = started](shell::AppHandle&, const SetupContext&) { s->push_back("sync"); };
    tasks.connectivity_probe = [s = started](shell::AppHandle&, const SetupContext& c) {
      s->push_back("probe " + c.pos_url);
    };
    tasks.lan_server = [s = started](shell::AppHandle&, const SetupContext& c) {
      s->push_back("lan " + c.device_id);
    };
    // ctx and tasks are captured by value, so the hook uses the values built here whenever start()
    // fires it.
    b.setup([ctx, tasks](shell::AppHandle& a) { setup_app(a, ctx, tasks); });
    // Every command call goes through the shared table, so commands invoked in tests reach the
    // registered desktop commands.
    b.command_handler([t = table](shell::AppHandle& a, shell::CommandCall& c) { return t->dispatch(a, c); });
    b.own_command_origins({kPosUrl});
    // Every app plugin is added except window-state.
    for (auto& p : app_plugins())
      if (p.name != "window-state") b.plugin(std::move(p));
    shell::AppConfig cfg = config::make_app_config();
    // Clearing the configured windows means no window labelled main exists, which the
    // main-window-less test relies on.
    if (!o.main_window) cfg.windows.clear();
    shell::headless::Options ho;
    ho.tray_failure = o.tray_failure;
    ho.tray_host_missing = o.tray_host_missing;
    app = shell::headless::build(b, cfg, ho);
  }
  std::shared_ptr<shell::headless::HeadlessWindow> main() { return app->headless_window("main"); }
  // Reports a second launch to the single-instance plugin, as it would when another copy of the
  // program starts.
  void second_launch() { app->plugin("single-instance")->on_second_instance(*app, {"mirvak-pos-desktop"}, "/"); }
  // Collects the payload text of each event with that name in emission order, e.g. "true", "false"
  // after two toggles.
  std::vector<std::string> payloads(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : app->events_named(event)) out.push_back(e.payload_text);
    return out;
  }
};

// Flattens a menu tree into strings: "-" for a separator, "about:label", "[label" then its
// children indented two spaces then "]", and "id:label:accelerator" with ":disabled" when off; the
// tray's items have no accelerator, so they end in ":".
std::vector<std::string> describe(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    switch (e.kind) {
      case MenuEntry::Kind::Separator: out.push_back("-"); break;
      case MenuEntry::Kind::About: out.push_back("about:" + e.item.label); break;
      case MenuEntry::Kind::Submenu:
        out.push_back("[" + e.item.label);
        for (auto& c : describe(e.children)) out.push_back("  " + c);
        out.push_back("]");
        break;
      case MenuEntry::Kind::Item:
        out.push_back(e.item.id + ":" + e.item.label + ":" + e.item.accelerator.value_or("") +
                      (e.item.enabled ? "" : ":disabled"));
        break;
    }
  }
  return out;
}

// Draining the log first means the later take() sees only lines written by this start.
TEST(SetupApp, MainWindowGetsItsPageMenuListenerAndTheTrayIcon) {
  test::capture_log().take();
  Harness h;
  // Counted before start so the check below isolates the one listener setup_app adds.
  const std::size_t listeners_before = h.main()->listener_count();
  h.app->start();
  auto main = h.main();
  EXPECT_THAT(main->navigations(), ElementsAre(kPosUrl));
  EXPECT_THAT(main->scripts(), IsEmpty());
  ASSERT_TRUE(main->menu());
  EXPECT_THAT(describe(main->menu()->items),
              ElementsAre("[Mirvak POS", "  about:About Mirvak POS", "  -", "  quit:Quit:Ctrl+Shift+Q", "]", "[View",
                          "  toggle-kiosk:Toggle Fullscreen:F11", "  reload-pos:Reload POS:Ctrl+Shift+R", "]"));
  EXPECT_EQ(main->listener_count(), listeners_before + 1);
  EXPECT_TRUE(main->is_visible());

  // Two icons: the configured one, untouched, and ours.
  EXPECT_THAT(h.app->tray_ids(), ElementsAre("main", "mirvak-tray"));
  auto configured = h.app->headless_tray("main");
  EXPECT_EQ(configured->tooltip(), "Mirvak POS — Running");
  // The configured icon gets no menu; only the icon setup builds carries one.
  EXPECT_FALSE(configured->options().menu);
  auto tray = h.app->headless_tray("mirvak-tray");
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — starting…");
  // The menu must not open on a left click, because a left click release shows the window instead.
  EXPECT_FALSE(tray->options().menu_on_left_click);
  ASSERT_TRUE(tray->options().menu);
  EXPECT_THAT(describe(tray->options().menu->items),
              ElementsAre("tray-show:Show POS:", "tray-reload:Reload:", "-", "tray-quit:Quit Mirvak POS:"));
  EXPECT_THAT(test::capture_log().take(), Not(Contains(::testing::HasSubstr("tray build failed"))));
}

// With no health handle the tooltip has no status suffix, unlike "Mirvak POS — starting…".
TEST(SetupApp, WithoutAHealthHandleTheTooltipIsPlain) {
  Harness h({.health = false});
  h.app->start();
  EXPECT_EQ(h.app->headless_tray("mirvak-tray")->tooltip(), "Mirvak POS");
}

TEST(SetupApp, AnAutostartLaunchHidesTheWindowAndSaysSoEvenWhenHidingFails) {
  // Run once with hiding working and once with it failing: the window's visibility follows the
  // failure, but the autostart log line is written either way.
  for (bool hide_fails : {false, true}) {
    test::capture_log().take();
    Harness h({.autostart = true});
    if (hide_fails) h.main()->fail("hide", "cannot hide");
    h.app->start();
    EXPECT_EQ(h.main()->is_visible(), hide_fails);
    EXPECT_THAT(test::capture_log().take(),
                Contains("INFO mirvak_pos_desktop: launched via autostart — starting hidden in tray"));
    EXPECT_NE(h.app->headless_tray("mirvak-tray"), nullptr);

    // A left click on the icon, on its release, brings it back.
    h.main()->clear_failures();
    h.main()->minimize();
    h.app->headless_tray("mirvak-tray")->click(MouseButton::Left, MouseButtonState::Up);
    EXPECT_TRUE(h.main()->is_visible());
    EXPECT_FALSE(h.main()->is_minimized());
    EXPECT_TRUE(h.main()->is_focused());
  }
}

// With no main window, start still builds the tray and starts the tasks, and every tray click and
// menu id, app menu ids included, does nothing: no events and no exit code.
TEST(SetupApp, WithoutAMainWindowOnlyTheTrayIsBuilt) {
  test::capture_log().take();
  Harness h({.main_window = false});
  h.app->start();
  EXPECT_THAT(h.app->tray_ids(), ElementsAre("main", "mirvak-tray"));
  auto tray = h.app->headless_tray("mirvak-tray");
  tray->click(MouseButton::Left, MouseButtonState::Up);
  for (const char* id : {"tray-show", "tray-reload", "toggle-kiosk", "reload-pos"}) h.app->menu_event(id);
  EXPECT_THAT(h.app->events(), IsEmpty());
  EXPECT_EQ(h.app->exit_code(), std::nullopt);
  // From another window's POS page: without a main window no call comes from one.
  EXPECT_EQ(h.app->invoke("reload_pos", {}, "customer-display", kPosUrl), (Reply{false, "main window missing"}));
  EXPECT_EQ(h.app->invoke("toggle_kiosk", {}, "customer-display", kPosUrl), (Reply{false, "main window missing"}));
  const auto lines = test::capture_log().take();
  EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("autostart"))));
  EXPECT_THAT(*h.started, ElementsAre("sync", std::string("probe ") + kPosUrl, "lan device-1"));
  EXPECT_THAT(lines, Contains("INFO mirvak_pos_desktop: sync daemon started"));
  EXPECT_THAT(lines, Contains("INFO mirvak_pos_desktop: connectivity probe started"));
}

// A tray build failure is logged as a warning, start() does not throw, no mirvak-tray icon exists,
// and the tasks and app menu still work.
TEST(SetupApp, ATrayThatCannotBeBuiltIsOnlyAWarning) {
  test::capture_log().take();
  Harness h({.tray_failure = "no notification area"});
  EXPECT_NO_THROW(h.app->start());
  EXPECT_THAT(test::capture_log().take(),
              Contains("WARN mirvak_pos_desktop: system tray build failed: no notification area"));
  EXPECT_EQ(h.app->headless_tray("mirvak-tray"), nullptr);
  EXPECT_THAT(*h.started, ElementsAre("sync", std::string("probe ") + kPosUrl, "lan device-1"));
  // The app menu keeps working without the tray.
  h.app->menu_event("toggle-kiosk");
  EXPECT_TRUE(h.main()->is_fullscreen());
  // The app menu's quit sets exit code 0.
  h.app->menu_event("quit");
  EXPECT_EQ(h.app->exit_code(), 0);
}

// When the desktop has no tray host the icon is still made, left undocked, and the warning carries
// the host's reason.
TEST(SetupApp, WithNoTrayOnTheDesktopTheIconWaitsAndTheWarningSaysWhy) {
  test::capture_log().take();
  Harness h({.autostart = true, .tray_host_missing = "no system tray to hold the icon"});
  h.app->start();
  EXPECT_THAT(test::capture_log().take(),
              Contains("WARN mirvak_pos_desktop: system tray build failed: no system tray to hold the icon"));
  // The icon is kept: a tray that comes up later takes it in.
  auto tray = h.app->headless_tray("mirvak-tray");
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(tray->is_docked());
  EXPECT_THAT(*h.started, ElementsAre("sync", std::string("probe ") + kPosUrl, "lan device-1"));
}

// The window is kept hidden on a second launch only when it was hidden by an autostart launch and
// the icon is docked; every other case shows, un-minimizes and focuses it.
TEST(SecondLaunch, ShowsTheWindowOnlyWhenNoTrayHoldsTheIcon) {
  enum class Tray { Docked, Undocked, None };
  struct Case {
    const char* name;
    bool autostart;  // hidden at start; otherwise minimized by the user
    Tray tray;
    bool visible_after;
  };
  const Case cases[] = {
      {"hidden, icon docked", true, Tray::Docked, false},
      {"hidden, icon undocked", true, Tray::Undocked, true},
      {"hidden, no icon", true, Tray::None, true},
      {"minimized, icon docked", false, Tray::Docked, true},
      {"minimized, icon undocked", false, Tray::Undocked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o{.autostart = c.autostart};
    // No icon at all is produced by making the tray build fail.
    if (c.tray == Tray::None) o.tray_failure = "no notification area";
    Harness h(o);
    h.app->start();
    // Undocking happens after start, so the second launch must read the dock state then.
    if (c.tray == Tray::Undocked) h.app->headless_tray("mirvak-tray")->set_docked(false);
    // Non-autostart cases start visible, so the user's minimize gives the window something to
    // restore.
    if (!c.autostart) h.main()->minimize();
    h.second_launch();
    EXPECT_EQ(h.main()->is_visible(), c.visible_after);
    EXPECT_FALSE(h.main()->is_minimized());
    if (c.visible_after) {
      EXPECT_TRUE(h.main()->is_focused());
    }
  }
}

// Dock state is read at each second launch: docked keeps the hidden window hidden, undocked later
// shows it.
TEST(SecondLaunch, LooksAtTheTrayWhenItHappensNotAtStart) {
  Harness h({.autostart = true, .tray_host_missing = "no system tray to hold the icon"});
  h.app->start();
  auto tray = h.app->headless_tray("mirvak-tray");
  // A panel came up after the POS and took the icon in: the window stays in the tray.
  tray->set_docked(true);
  h.second_launch();
  EXPECT_FALSE(h.main()->is_visible());
  // The panel went away again.
  tray->set_docked(false);
  h.second_launch();
  EXPECT_TRUE(h.main()->is_visible());
  EXPECT_TRUE(h.main()->is_focused());
}

// A failing set_menu aborts setup with the chained error text, and no tray icon and no task
// exists, so the menu is set before both.
TEST(SetupApp, AMenuThatCannotBeSetEndsSetupBeforeTheTray) {
  Harness h;
  h.main()->fail("set_menu", "menu bar refused");
  try {
    h.app->start();
    FAIL() << "setup succeeded";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "Failed to setup app: error encountered during setup hook: menu bar refused");
  }
  EXPECT_EQ(h.app->headless_tray("mirvak-tray"), nullptr);
  EXPECT_THAT(*h.started, IsEmpty());
}

// toggle_kiosk replies with the new fullscreen state as JSON text and emits kiosk:fullscreen with
// the same value.
TEST(Kiosk, ToggleAnswersTheNewStateAndEachChangeIsReported) {
  Harness h;
  h.app->start();
  h.app->clear_events();
  EXPECT_EQ(h.app->invoke("toggle_kiosk"), (Reply{true, "true"}));
  EXPECT_THAT(h.payloads("kiosk:fullscreen"), ElementsAre("true"));
  EXPECT_EQ(h.app->invoke("toggle_kiosk"), (Reply{true, "false"}));
  EXPECT_THAT(h.payloads("kiosk:fullscreen"), ElementsAre("true", "false"));

  // Every resize step reports, whatever the size; moves and focus do not.
  h.app->clear_events();
  // Two resizes give two "false" events; the move, focus change and scale change emit nothing, so
  // exactly two events are recorded.
  h.main()->user_resize({1300, 800});
  h.main()->user_resize({1290, 800});
  h.main()->user_move({5, 5});
  h.main()->user_focus(false);
  h.main()->user_scale(2.0);
  EXPECT_THAT(h.payloads("kiosk:fullscreen"), ElementsAre("false", "false"));
  EXPECT_EQ(h.app->events().size(), 2u);

  // A state that cannot be read is reported as false.
  h.app->clear_events();
  // With is_fullscreen failing, a resize still emits, with payload "false".
  h.main()->fail("is_fullscreen", "gone");
  h.main()->user_resize({1280, 800});
  EXPECT_THAT(h.payloads("kiosk:fullscreen"), ElementsAre("false"));
}

// Window-system failures become the reply's error text, and a failed set_fullscreen leaves the
// window as it was.
TEST(Kiosk, WindowSystemFailuresAreTheCommandsErrors) {
  Harness h;
  h.app->start();
  h.main()->fail("is_fullscreen", "state unknown");
  EXPECT_EQ(h.app->invoke("toggle_kiosk"), (Reply{false, "state unknown"}));
  h.main()->clear_failures();
  h.main()->fail("set_fullscreen", "refused by the window manager");
  EXPECT_EQ(h.app->invoke("toggle_kiosk"), (Reply{false, "refused by the window manager"}));
  h.main()->clear_failures();
  EXPECT_FALSE(h.main()->is_fullscreen());

  // reload_pos evaluates a reload script in the page and replies "null"; an eval failure becomes
  // its error.
  EXPECT_EQ(h.app->invoke("reload_pos"), (Reply{true, "null"}));
  EXPECT_EQ(h.main()->scripts().back(), "window.location.reload()");
  h.main()->fail("eval", "web view crashed");
  EXPECT_EQ(h.app->invoke("reload_pos"), (Reply{false, "web view crashed"}));
}

// Closing the main window is always refused and each attempt emits kiosk:close-requested with a
// null payload, whether from the user or from the page's window.close command.
TEST(CloseRequests, TheMainWindowStaysAndEachAttemptIsReported) {
  Harness h;
  h.app->start();
  h.app->clear_events();
  h.main()->user_close();
  h.main()->user_close();
  EXPECT_FALSE(h.main()->destroyed());
  EXPECT_THAT(h.payloads("kiosk:close-requested"), ElementsAre("null", "null"));
  // Asked for by the page through the framework: refused the same way.
  EXPECT_EQ(h.app->invoke("window.close"), (Reply{true, "null"}));
  EXPECT_THAT(h.payloads("kiosk:close-requested"), ElementsAre("null", "null", "null"));
  EXPECT_NE(h.app->window("main"), nullptr);

  // The customer display closes and reports nothing.
  shell::WindowOptions o;
  // Other windows, here the customer display, close normally and emit no event.
  o.label = "customer-display";
  h.app->create_window(o);
  h.app->clear_events();
  h.app->headless_window("customer-display")->user_close();
  EXPECT_EQ(h.app->window("customer-display"), nullptr);
  EXPECT_THAT(h.app->events(), IsEmpty());
}

// Only a Click with the left button in the Up state shows the window; the other kinds, buttons and
// states leave it hidden.
TEST(Tray, OnlyALeftClickReleaseShowsTheWindow) {
  struct Case {
    TrayIconEvent::Kind kind;
    MouseButton button;
    MouseButtonState state;
    bool shows;
  };
  const Case cases[] = {
      {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up, true},
      {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down, false},
      {TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up, false},
      {TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Down, false},
      {TrayIconEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up, false},
      {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up, false},
      {TrayIconEvent::Kind::Enter, MouseButton::Left, MouseButtonState::Up, false},
      {TrayIconEvent::Kind::Move, MouseButton::Left, MouseButtonState::Up, false},
      {TrayIconEvent::Kind::Leave, MouseButton::Left, MouseButtonState::Up, false},
  };
  Harness h({.autostart = true});
  h.app->start();
  auto tray = h.app->headless_tray("mirvak-tray");
  for (const auto& c : cases) {
    // Hidden before each case, so visibility afterwards reflects only that event.
    h.main()->hide();
    TrayIconEvent e;
    e.kind = c.kind;
    e.button = c.button;
    e.state = c.state;
    tray->icon_event(e);
    // On failure the kind and button are printed as their integer values.
    EXPECT_EQ(h.main()->is_visible(), c.shows) << static_cast<int>(c.kind) << "/" << static_cast<int>(c.button);
  }
}

TEST(Tray, MenuItemsAndTheAppMenuDoWhatTheirLabelsSay) {
  Harness h({.autostart = true});
  h.app->start();
  auto main = h.main();
  const std::size_t scripts = main->scripts().size();

  // An unknown id and a differently cased tray-show both do nothing, so the window stays hidden.
  h.app->menu_event("unknown-id");
  h.app->menu_event("Tray-Show");  // ids compare byte for byte
  EXPECT_FALSE(main->is_visible());

  // tray-reload adds exactly one reload script and also shows the window.
  h.app->menu_event("tray-reload");  // hidden: reloads, then shows
  EXPECT_EQ(main->scripts().size(), scripts + 1);
  EXPECT_EQ(main->scripts().back(), "window.location.reload()");
  EXPECT_TRUE(main->is_visible());

  // Hidden and minimized, so tray-show must show, un-minimize and focus.
  main->hide();
  main->minimize();
  h.app->menu_event("tray-show");
  EXPECT_TRUE(main->is_visible());
  EXPECT_FALSE(main->is_minimized());
  EXPECT_TRUE(main->is_focused());

  // The app menu's reload-pos adds a second script, and toggle-kiosk makes the window fullscreen
  // without exiting.
  h.app->menu_event("reload-pos");
  EXPECT_EQ(main->scripts().size(), scripts + 2);
  h.app->menu_event("toggle-kiosk");
  EXPECT_TRUE(main->is_fullscreen());
  EXPECT_EQ(h.app->exit_code(), std::nullopt);

  main->hide();
  // Quitting from the tray works while the window is hidden and sets exit code 0.
  h.app->menu_event("tray-quit");  // also while hidden
  EXPECT_EQ(h.app->exit_code(), 0);
}

// The tray exists once start returns, and the three tasks start in the order sync, probe, LAN
// server, the first two each logging a start line.
TEST(BackgroundTasks, StartInOrderAfterTheTray) {
  test::capture_log().take();
  Harness h;
  h.app->start();
  EXPECT_NE(h.app->headless_tray("mirvak-tray"), nullptr);
  EXPECT_THAT(*h.started, ElementsAre("sync", std::string("probe ") + kPosUrl, "lan device-1"));
  EXPECT_THAT(test::capture_log().take(),
              ::testing::IsSupersetOf({"INFO mirvak_pos_desktop: sync daemon started",
                                       "INFO mirvak_pos_desktop: connectivity probe started"}));
}

}  // namespace
}  // namespace mirvak::app
