/*
 * Tests the GTK backend on a real display. The GtkApp fixture builds an App from main_config,
 * records menu ids and window events, and refuses close on "main". Tests drive windows through the
 * gtk::testing helpers and pump the main loop until a condition holds or a timeout passes. kPage
 * writes each event it hears into its address fragment, and hash_is polls for that. LoadFailures
 * serves pages on a chosen port to test the error page and reload. GtkRun runs app->run() inside
 * EXPECT_EXIT children, because run ends the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "shell/error_box.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::shell {
namespace {

using namespace std::chrono_literals;
using gtk::testing::inspect;
using gtk::testing::pump_until;
using ::testing::HasSubstr;

// A page that reports what reaches it through its address's fragment.
constexpr const char* kPage =
    "data:text/html,<html><body><script>"
    "['kiosk:fullscreen','app:health'].forEach(function(n){window.__shell.listen(n,function(e){"
    "location.hash=encodeURIComponent(e.event+'|'+JSON.stringify(e.payload));});});"
    "</script></body></html>";

// The test window gains zoom shortcuts, a dark background (11,15,23) and a 16x16 icon whose bytes
// are all 200. Later checks on the view background and the About box's logo compare against these
// values.
AppConfig main_config() {
  AppConfig cfg = test::main_config("test.mirvak.gtk", kPage);
  WindowConfig& w = cfg.windows.front();
  test::till_window(w);
  w.zoom_hotkeys = true;
  w.background = Rgba{11, 15, 23, 255};
  // 16*16*4 = 1024 bytes: four bytes for each pixel.
  cfg.window_icon = Image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)};
  return cfg;
}

// The page counts as ready once loading finishes within 20 s and the URL still starts with
// "data:"; rfind at position 0 is a prefix test.
bool page_ready(Window& w) { return gtk::testing::wait_loaded(w, 20s) && w.url().rfind("data:", 0) == 0; }

// Polls for up to 20 s until the text after the first '#' equals hash exactly. A URL without '#'
// never matches.
bool hash_is(Window& w, const std::string& hash) {
  return pump_until(
      [&] {
        auto u = w.url();
        auto p = u.find('#');
        return p != std::string::npos && u.substr(p + 1) == hash;
      },
      20s);
}

struct GtkApp : ::testing::Test {
  Builder builder{gtk::backend()};
  std::unique_ptr<App> app;
  std::shared_ptr<AppHandle> handle;
  std::vector<std::string> menu_ids;
  std::vector<std::pair<std::string, WindowEventKind>> events;

  // Registers the recorders on the builder, then builds the app and keeps its handle.
  void build(AppConfig cfg = main_config()) {
    builder.on_menu_event([this](AppHandle&, const std::string& id) { menu_ids.push_back(id); });
    builder.on_window_event([this](AppHandle&, Window& w, const WindowEvent& e) {
      events.emplace_back(w.label(), e.kind);
      // Refusing the close keeps "main" alive in CloseRequestsAndRuntimeWindows; closes on other
      // windows go through.
      if (w.label() == "main" && e.kind == WindowEventKind::CloseRequested) e.prevent_close();
    });
    app = builder.build(std::move(cfg));
    handle = app->handle();
  }
  std::shared_ptr<Window> main() { return handle->window("main"); }
};

TEST_F(GtkApp, MainWindowIsBuiltFromTheConfiguration) {
  build();
  auto w = main();
  ASSERT_NE(w, nullptr);
  // The window manager maximizes the window asynchronously, so the test waits for it rather than
  // checking once.
  ASSERT_TRUE(pump_until([&] { return w->is_maximized(); }, 10s)) << "window manager never maximized it";
  auto f = inspect(*w);
  EXPECT_EQ(f.title, "Mirvak POS");
  EXPECT_EQ(f.min_width, 1024);
  EXPECT_EQ(f.min_height, 700);
  EXPECT_EQ(f.default_width, 1440);
  EXPECT_EQ(f.default_height, 900);
  ASSERT_TRUE(f.view_background);
  EXPECT_EQ(f.view_background->r, 11);
  EXPECT_EQ(f.view_background->g, 15);
  EXPECT_EQ(f.view_background->b, 23);
  EXPECT_EQ(f.view_background->a, 255);
  EXPECT_TRUE(f.has_icon);
  EXPECT_TRUE(f.decorated);
  EXPECT_TRUE(w->is_visible());
  EXPECT_EQ(handle->windows().size(), 1u);
  // The configuration builds only "main", so looking up any other label gives null.
  EXPECT_EQ(handle->window("customer-display"), nullptr);
}

TEST_F(GtkApp, EvalRunsInThePage) {
  build();
  auto w = main();
  ASSERT_TRUE(page_ready(*w));
  // 6 * 7 = 42, so the hash becomes "ev42".
  w->eval("location.hash = 'ev' + (6 * 7);");
  EXPECT_TRUE(hash_is(*w, "ev42"));
}

TEST_F(GtkApp, EmitReachesThePageFromAnyThread) {
  build();
  auto w = main();
  ASSERT_TRUE(page_ready(*w));
  handle->emit("kiosk:fullscreen", true);
  // The page sets the hash to encodeURIComponent(event + '|' + JSON payload).
  // "kiosk:fullscreen|true" therefore becomes this text, with ':' as %3A and '|' as %7C.
  EXPECT_TRUE(hash_is(*w, "kiosk%3Afullscreen%7Ctrue"));
  // emit_ordered is called from another thread. ordered_json keeps "z" before "a", and é arrives
  // UTF-8 encoded as %C3%A9.
  std::thread([h = handle] {
    nlohmann::ordered_json p;
    p["z"] = 1;
    p["a"] = "é";
    h->emit_ordered("app:health", p);
  }).join();
  EXPECT_TRUE(hash_is(*w, "app%3Ahealth%7C%7B%22z%22%3A1%2C%22a%22%3A%22%C3%A9%22%7D"));
}

TEST_F(GtkApp, RunOnMainThreadFromAnotherThread) {
  build();
  std::atomic<bool> ran{false};
  std::atomic<bool> on_main{false};
  // The test's own thread is the one that pumps the loop, so its id stands for the main thread.
  auto main_id = std::this_thread::get_id();
  std::thread([&] {
    EXPECT_FALSE(handle->on_main_thread());
    handle->run_on_main_thread([&] {
      on_main = std::this_thread::get_id() == main_id && handle->on_main_thread();
      ran = true;
    });
  }).join();
  // The queued callback runs only while the loop is pumped, so the test waits by pumping.
  EXPECT_TRUE(pump_until([&] { return ran.load(); }, 5s));
  EXPECT_TRUE(on_main);
}

// GTK must not be called off the main thread: the window refuses instead, and changes nothing.
TEST_F(GtkApp, WindowOperationsOffTheMainThreadAreRefused) {
  build();
  auto w = main();
  const std::string title = w->title();
  std::string error;
  std::thread([&] {
    try {
      w->set_title("from another thread");
    } catch (const core::Error& e) {
      error = e.chain_text();
    }
  }).join();
  EXPECT_EQ(error, "window operation set_title called off the main thread");
  // The refused call left the title as it was.
  EXPECT_EQ(w->title(), title);
}

TEST_F(GtkApp, ZoomShortcuts) {
  build();
  auto w = main();
  ASSERT_TRUE(pump_until([&] { return w->is_visible(); }, 5s));
  gtk::testing::press_key(*w, "Ctrl+plus");
  // One Ctrl+plus takes the zoom above 1.05. Two Ctrl+minus then take it below 0.95, and Ctrl+0
  // sets it back to exactly 1.0.
  EXPECT_GT(inspect(*w).zoom, 1.05);
  gtk::testing::press_key(*w, "Ctrl+minus");
  gtk::testing::press_key(*w, "Ctrl+minus");
  EXPECT_LT(inspect(*w).zoom, 0.95);
  gtk::testing::press_key(*w, "Ctrl+0");
  EXPECT_DOUBLE_EQ(inspect(*w).zoom, 1.0);
}

TEST_F(GtkApp, WindowMenuSendsItemIds) {
  build();
  auto w = main();
  Menu menu{{Submenu{"Mirvak POS", true,
                     {MenuEntry::about("About Mirvak POS"), MenuEntry::separator(),
                      MenuItem{"quit", "Quit", true, "Ctrl+Shift+Q"}}},
             Submenu{"View", true,
                     {MenuItem{"toggle-kiosk", "Toggle Fullscreen", true, "F11"},
                      MenuItem{"reload-pos", "Reload POS", true, "Ctrl+Shift+R"}}}}};
  w->set_menu(menu);
  EXPECT_TRUE(inspect(*w).has_menu_bar);
  EXPECT_TRUE(gtk::testing::activate_menu_item(*w, "reload-pos"));
  EXPECT_TRUE(gtk::testing::activate_menu_item(*w, "quit"));
  // An id that is not in the menu reports false and sends nothing.
  EXPECT_FALSE(gtk::testing::activate_menu_item(*w, "nope"));
  // Only activated ids are sent, and in the order they were activated.
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"reload-pos", "quit"}));

  Menu bad{{MenuItem{"x", "X", true, "Ctrl+Nonsense+Q"}}};
  // An accelerator that cannot be parsed makes set_menu throw.
  EXPECT_THROW(w->set_menu(bad), core::Error);
}

TEST_F(GtkApp, CheckItemsIconsAndItemsWithAnActionOfTheirOwn) {
  build();
  auto w = main();
  int chosen = 0;
  // The fifth field is true for "large" and false for "off"; these appear as [x] and [ ] in the
  // menu text. "off" is also disabled by its third field, shown as "(off)".
  MenuItem large{"large", "Large text", true, std::nullopt, true};
  large.on_activate = [&] { ++chosen; };
  MenuItem logo{"logo", "Logo", true, std::nullopt};
  logo.icon = Image{2, 2, std::vector<std::uint8_t>(16, 200)};
  MenuItem off{"off", "Off", false, std::nullopt, false};
  w->set_menu(Menu{{Submenu{"View", true, {large, logo, MenuEntry::separator(), off}},
                    MenuItem{"quit", "Quit", true, std::nullopt}}});
  EXPECT_EQ(gtk::testing::menu_bar_text(*w), "View[Large text [x], Logo (icon), -, Off [ ] (off)], Quit");
  // Its own action runs, and the program's handlers hear nothing of it.
  EXPECT_TRUE(gtk::testing::activate_menu_item(*w, "large"));
  EXPECT_EQ(chosen, 1);
  EXPECT_TRUE(gtk::testing::activate_menu_item(*w, "logo"));
  EXPECT_TRUE(gtk::testing::activate_menu_item(*w, "quit"));
  // "large" has its own on_activate, so it never reaches menu_ids.
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"logo", "quit"}));
}

// Relative luminance from sRGB channels. A channel value s at or below 0.03928 becomes s/12.92;
// otherwise it becomes ((s+0.055)/1.055)^2.4. The results are weighted 0.2126 red, 0.7152 green
// and 0.0722 blue.
double luminance(const Rgba& c) {
  auto channel = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

std::string rgba_text(const std::optional<Rgba>& c) {
  if (!c) return "none";
  return "rgba(" + std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b) + "," +
         std::to_string(c->a) + ")";
}

// The ratio runs from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const Rgba& a, const Rgba& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(GtkTheme, TheWindowColourPaintsBehindTheViewAndTheMenuBarFollowsTheTheme) {
  GtkSettings* settings = nullptr;
  // Builds a fresh app for the light theme, then again for the dark one.
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark theme" : "light theme");
    Builder builder{gtk::backend()};
    auto app = builder.build(main_config());
    settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    auto w = app->handle()->window("main");
    w->set_menu(Menu{{Submenu{"Mirvak POS", true, {MenuItem{"quit", "Quit", true, std::nullopt}}}}});
    // The condition is never true, so this simply pumps for 200 ms while the theme change takes
    // effect.
    pump_until([] { return false; }, 200ms);

    auto f = inspect(*w);
    // The configured window colour paints behind the web view.
    EXPECT_EQ(rgba_text(f.behind_view), "rgba(11,15,23,255)");
    ASSERT_TRUE(f.behind_menu_bar && f.menu_bar_text);
    EXPECT_NE(rgba_text(f.behind_menu_bar), "rgba(11,15,23,255)");
    // The menu bar's text must reach at least 4.5:1 contrast against the bar.
    EXPECT_GE(contrast(*f.menu_bar_text, *f.behind_menu_bar), 4.5)
        << rgba_text(f.menu_bar_text) << " on " << rgba_text(f.behind_menu_bar);
    // Light text on a dark bar in the dark theme, dark on light otherwise.
    EXPECT_EQ(luminance(*f.behind_menu_bar) < luminance(*f.menu_bar_text), dark);
  }
  // Turns the dark preference back off so the tests after this one see the light theme.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

// Toplevel dialogs now shown.
std::vector<GtkWidget*> visible_dialogs() {
  // Collects every visible toplevel that is a GtkDialog.
  std::vector<GtkWidget*> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WIDGET(l->data));
  g_list_free(tops);
  return out;
}

// The About box once it is shown; null when none shows within a few seconds.
GtkWidget* shown_about_box() {
  GtkWidget* about = nullptr;
  pump_until(
      [&] {
        // If several About boxes are visible, the last one in the list is kept.
        for (GtkWidget* d : visible_dialogs())
          if (GTK_IS_ABOUT_DIALOG(d)) about = d;
        return about != nullptr;
      },
      5s);
  return about;
}

TEST_F(GtkApp, TheAboutBoxIsShownWithoutHoldingTheLoop) {
  build();
  auto w = main();
  w->set_menu(Menu{{Submenu{"Mirvak POS", true, {MenuEntry::about("About Mirvak POS")}}}});
  // A box run in a loop of its own would hold activate until this answers it.
  bool rescued = false;
  const guint rescue = g_timeout_add(
      3000,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        for (GtkWidget* d : visible_dialogs()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
        return G_SOURCE_REMOVE;
      },
      &rescued);
  ASSERT_TRUE(gtk::testing::activate_about_item(*w));
  // The timeout is removed only if it has not fired, since it removed itself when it did fire.
  if (!rescued) g_source_remove(rescue);
  EXPECT_FALSE(rescued) << "the About box held the caller until it was answered";

  GtkWidget* about = shown_about_box();
  ASSERT_NE(about, nullptr) << "no About box";
  EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "Mirvak POS");
  EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), "1.0.0");
  // Its Close button ends it.
  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_CLOSE);
  // Closing the box takes it off the list of visible dialogs.
  EXPECT_TRUE(pump_until([] { return visible_dialogs().empty(); }, 5s));
}

TEST_F(GtkApp, TheAboutBoxStaysAboveItsWindowShowsTheIconAndLeavesQuitWorking) {
  build();
  auto w = main();
  w->set_menu(Menu{{Submenu{"Mirvak POS", true,
                            {MenuEntry::about("About Mirvak POS"), MenuEntry::separator(),
                             MenuItem{"quit", "Quit", true, "Ctrl+Shift+Q"}}}}});
  ASSERT_TRUE(pump_until([&] { return w->is_visible(); }, 5s));
  ASSERT_TRUE(gtk::testing::activate_about_item(*w));
  GtkWidget* about = shown_about_box();
  ASSERT_NE(about, nullptr) << "no About box";

  // Transient for the main window itself (not for the submenu it was chosen in), and not modal.
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(about));
  ASSERT_NE(parent, nullptr);
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(parent));
  // Compares the XID of the parent's GdkWindow with the main window's native id. On failure, the
  // message names the parent's type and whether it is a popup.
  EXPECT_TRUE(shown && GDK_WINDOW_XID(shown) == gtk::testing::native_window_id(*w))
      << "transient for a " << G_OBJECT_TYPE_NAME(parent)
      << (gtk_window_get_window_type(parent) == GTK_WINDOW_POPUP ? " popup" : " toplevel");
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(about)));

  // The application's icon (every byte 200 in the test's), not GTK's missing-image picture.
  GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(about));
  const char* icon_name = gtk_about_dialog_get_logo_icon_name(GTK_ABOUT_DIALOG(about));
  EXPECT_NE(logo, nullptr) << "logo icon name: " << (icon_name ? icon_name : "none");
  if (logo) {
    EXPECT_GE(gdk_pixbuf_get_width(logo), 16);
    const guchar* pixel = gdk_pixbuf_read_pixels(logo);
    // The first pixel's four bytes must all be 200, matching the configured icon.
    EXPECT_EQ(std::vector<int>(pixel, pixel + 4), (std::vector<int>{200, 200, 200, 200}));
  }

  // Quit by its key, typed in the window and in the box.
  gtk::testing::press_key(*w, "Ctrl+Shift+Q");
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"quit"}));
  // The same accelerator typed in the About box also reaches the quit item, so "quit" is recorded
  // a second time.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(about), GDK_KEY_q, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"quit", "quit"}));
  gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_CLOSE);
  EXPECT_TRUE(pump_until([] { return visible_dialogs().empty(); }, 5s));
}

TEST_F(GtkApp, CloseRequestsAndRuntimeWindows) {
  build();
  auto w = main();
  w->close();
  // Pumps for 300 ms so the close request reaches the handler.
  pump_until([] { return false; }, 300ms);
  EXPECT_NE(handle->window("main"), nullptr);  // refused by the handler
  // At least one CloseRequested event for "main" was recorded.
  EXPECT_TRUE(std::count(events.begin(), events.end(), std::make_pair(std::string("main"), WindowEventKind::CloseRequested)));

  WindowOptions o;
  o.label = "customer-display";
  o.title = "Mirvak POS — Customer Display";
  o.url = "about:blank";
  o.position = LogicalPosition{10, 20};
  o.width = 400;
  o.height = 300;
  o.decorations = false;
  auto cd = handle->create_window(o);
  EXPECT_EQ(handle->window("customer-display"), cd);
  EXPECT_FALSE(cd->is_decorated());
  EXPECT_EQ(cd->title(), "Mirvak POS — Customer Display");
  // A second window with a label already in use is refused.
  EXPECT_THROW(handle->create_window(o), core::Error);
  cd->close();
  // The close on a window other than "main" is not refused, so the window is destroyed and its
  // lookup soon gives null.
  EXPECT_TRUE(pump_until([&] { return handle->window("customer-display") == nullptr; }, 5s));
  try {
    cd->show();
    ADD_FAILURE() << "a destroyed window was shown";
  } catch (const core::Error& e) {
    // Any operation on a destroyed window throws, and the message names the window's label.
    EXPECT_EQ(e.chain_text(), "window customer-display was destroyed");
  }
  EXPECT_EQ(events.back(), std::make_pair(std::string("customer-display"), WindowEventKind::Destroyed));
}

TEST_F(GtkApp, FullscreenIsReportedAndResizes) {
  build();
  auto w = main();
  std::atomic<int> resized{0};
  w->on_event([&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Resized) ++resized;
  });
  ASSERT_TRUE(pump_until([&] { return w->is_maximized(); }, 10s));
  // Lets the resizes caused by maximizing finish before the baseline count is taken.
  pump_until([] { return false; }, 200ms);
  int before = resized;
  w->set_fullscreen(true);
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_TRUE(pump_until([&] { return resized > before; }, 5s));
  auto m = w->current_monitor();
  ASSERT_TRUE(m);
  // Once fullscreen, the inner size reaches the size of the window's current monitor.
  EXPECT_TRUE(pump_until([&] { return w->inner_size() == m->size; }, 5s));
  w->set_fullscreen(false);
  EXPECT_FALSE(w->is_fullscreen());
}

TEST_F(GtkApp, MonitorsOfTheDisplay) {
  build();
  auto w = main();
  auto ms = w->available_monitors();
  ASSERT_FALSE(ms.empty());
  auto p = w->primary_monitor();
  ASSERT_TRUE(p);
  EXPECT_GT(p->size.width, 0u);
  EXPECT_GT(p->size.height, 0u);
  EXPECT_GE(p->scale_factor, 1.0);
  // The first monitor listed sits at the origin.
  EXPECT_EQ(ms.front().position, (PhysicalPosition{0, 0}));
}

// A web server on a port of the test's choosing, serving the files of a folder, until it goes.
struct PortServer {
  test::ChildProcess process;
  PortServer(std::uint16_t port, const std::filesystem::path& folder)
      : process("/usr/bin/python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                                     folder.string()}) {}
};

// True when a TCP connection to the loopback port succeeds.
bool port_open(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// "rgb(11, 15, 23)" as a colour; none for anything else.
std::optional<Rgba> css_colour(const std::string& text) {
  unsigned r = 0, g = 0, b = 0;
  // Only the exact "rgb(r, g, b)" form with comma-space separators matches; an "rgba(...)" value
  // gives none. Alpha is always set to 255.
  if (std::sscanf(text.c_str(), "rgb(%u, %u, %u)", &r, &g, &b) != 3) return std::nullopt;
  return Rgba{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), 255};
}

// A main window whose page is on a port where nothing listens yet; pages of that origin may
// call the command "probe".
struct LoadFailures : GtkApp {
  test::TempDir site;
  std::uint16_t port = test::closed_port();
  std::string origin = "http://127.0.0.1:" + std::to_string(port);

  LoadFailures() {
    test::bypass_proxies();
    // Pages of this origin may call commands; other pages may not, which is why the error page's
    // probe is refused.
    builder.own_command_origins({origin});
    // Answers only "probe"; returning false for any other name leaves that command unhandled here.
    builder.command_handler([](AppHandle&, CommandCall& call) {
      if (call.name != "probe") return false;
      call.responder.resolve(nlohmann::json("answered"));
      return true;
    });
  }
  void build_at(const std::string& url) {
    AppConfig cfg = main_config();
    cfg.windows.front().url = url;
    build(std::move(cfg));
  }
  // Runs the script in the main window's page with a 10 s limit.
  std::string page(const std::string& script) { return gtk::testing::run_in_page(*main(), script, 10s); }
  // Waits until the script answers `wanted`; a page on its way has no answer yet.
  bool page_says(const std::string& script, const std::string& wanted) {
    return pump_until(
        [&] {
          try {
            return page(script) == wanted;
          } catch (const core::Error&) {
            return false;
          }
        },
        30s);
  }
  // Answers "no bridge" when window.__shell is absent, otherwise "answered: <value>" or "refused:
  // <error>".
  std::string probe() {
    return page(
        "if (!window.__shell) return 'no bridge';"
        "return window.__shell.invoke('probe').then((v) => 'answered: ' + v, (e) => 'refused: ' + e);");
  }
};

TEST_F(LoadFailures, AFailedPageShowsItsAddressAndErrorReadablyWithoutRightsAndReloadLoadsTheAddress) {
  // Text that HTML would read as markup shows as it stands.
  const std::string url = origin + "/till.html?table=&lt;b&gt;&x=1";
  build_at(url);
  ASSERT_TRUE(page_says("return String(document.getElementById('address') !== null)", "true"))
      << "no error page; the view shows " << main()->url();
  EXPECT_EQ(page("return document.getElementById('address').textContent"), url);
  EXPECT_THAT(page("return document.getElementById('error').textContent"), HasSubstr("Connection refused"));
  // The view still reports the failed address as its URL, not the error page's.
  EXPECT_EQ(main()->url(), url);

  const auto background = css_colour(page("return getComputedStyle(document.body).backgroundColor"));
  ASSERT_TRUE(background);
  EXPECT_EQ(rgba_text(background), "rgba(11,15,23,255)");
  // Every text element must reach at least 7:1 contrast against the page background.
  for (const std::string selector : {"h1", "dt", "#address", "#error", "p"}) {
    const auto colour = css_colour(page("return getComputedStyle(document.querySelector('" + selector + "')).color"));
    ASSERT_TRUE(colour) << selector;
    EXPECT_GE(contrast(*colour, *background), 7.0) << selector << ": " << rgba_text(colour);
  }
  // The view names the failed address, but the page is not of its origin.
  EXPECT_THAT(probe(), ::testing::StartsWith("refused: command probe is not allowed"));

  // The page file and its server appear only after the failure, on the same port.
  std::ofstream(site.path() / "till.html") << "<!doctype html><title>Till</title><body>the till</body>";
  PortServer server(port, site.path());
  // Waits until the server accepts connections before reloading.
  ASSERT_TRUE(pump_until([&] { return port_open(port); }, 20s)) << "the page server did not start";
  // What the program's Reload evaluates.
  main()->eval("window.location.reload()");
  ASSERT_TRUE(page_says("return document.title", "Till")) << page("return document.body.innerText");
  // Reload loads the original address, including its query, not the error page.
  EXPECT_EQ(page("return location.href"), url);
  // The page now comes from the granted origin, so probe resolves with "answered".
  EXPECT_EQ(probe(), "answered: answered");
}

TEST_F(LoadFailures, ALoadThatAnotherReplacesAndAPictureThatFailsShowNoErrorPage) {
  const std::string picture = origin + "/missing.png";
  // /slow answers after 1.5 s. Every other path serves a till page with an image on the unserved
  // port, so that image fails to load.
  test::FakeHttpServer server([&](const test::ReceivedRequest& r) {
    if (r.target == "/slow") {
      auto reply = test::html_reply("<!doctype html><title>Slow</title>");
      reply.delay = 1500ms;
      return reply;
    }
    return test::html_reply("<!doctype html><title>Till</title><body><img src=\"" + picture + "\"></body>");
  });
  build_at(server.url("/slow"));
  // Replaces the slow page while it is on its way.
  ASSERT_TRUE(pump_until([&] { return server.count() == 1; }, 20s));
  main()->navigate(server.url("/till"));
  ASSERT_TRUE(page_says("return document.title", "Till"));
  // Until well past the moment the slow page would have come.
  pump_until([] { return false; }, 3s);
  // String(null) is "null", so the page has no error-page address element.
  EXPECT_EQ(page("return document.title + ' ' + String(document.getElementById('address'))"), "Till null");
  EXPECT_EQ(main()->url(), server.url("/till"));
}

// run() ends the process: these run in a child of their own.
struct GtkRun : GtkApp {
  // The threadsafe style runs each EXPECT_EXIT child as a fresh run of the test binary.
  GtkRun() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GtkRun, SetupRunsOnceAfterWindowsThenExitCode) {
  EXPECT_EXIT(
      {
        int runs = 0;
        builder.setup([&](AppHandle& app) {
          ++runs;
          // The pattern accepts exactly one setup line, ending the output, with main=1. That shows
          // setup ran once and the main window already existed.
          std::fprintf(stderr, "setup %d main=%d\n", runs, app.window("main") != nullptr);
          // exit from another thread, through the loop
          std::thread([h = app.shared()] { h->run_on_main_thread([h] { h->exit(7); }); }).detach();
        });
        build();
        app->run();
      },
      ::testing::ExitedWithCode(7), "setup 1 main=1\n$");
}

TEST_F(GtkRun, ExitEndsTheProcessFromInsideADialogsOwnLoop) {
  EXPECT_EXIT(
      {
        ::alarm(20);  // a process that lives on ends by the alarm, not with the code
        builder.setup([](AppHandle& app) {
          std::thread([h = app.shared()] {
            std::this_thread::sleep_for(300ms);
            h->exit(6);
          }).detach();
          // gtk_dialog_run blocks in the dialog's own loop. exit(6), called from a thread 300 ms
          // later, must end the process while that loop is still running. The pattern "" matches
          // any output, so the exit code alone decides the test.
          GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "open");
          gtk_dialog_run(GTK_DIALOG(dlg));
          std::fprintf(stderr, "the dialog's loop ended first\n");
        });
        build();
        app->run();
      },
      ::testing::ExitedWithCode(6), "");
}

TEST_F(GtkRun, FailingSetupEndsRunWithItsText) {
  EXPECT_EXIT(
      {
        builder.setup([](AppHandle&) { throw core::Error("menu", core::Error("refused")); });
        build();
        try {
          app->run();
        } catch (const core::Error& e) {
          std::fprintf(stderr, "%s\n", e.chain_text().c_str());
          // _Exit ends the child at once with the code, skipping destructors and atexit handlers.
          std::_Exit(3);
        }
      },
      ::testing::ExitedWithCode(3), "Failed to setup app: error encountered during setup hook: menu: refused");
}

TEST_F(GtkRun, BuildFailsWithoutDisplay) {
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        try {
          build();
        } catch (const core::Error& e) {
          std::fprintf(stderr, "%s\n", e.chain_text().c_str());
          std::_Exit(4);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(4), "failed to initialise the window system: cannot open display");
}

TEST(ErrorBox, StderrOnlyWhenAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With MIRVAK_ERROR_BOX set to "stderr", show_error_box prints the application's name and the
  // title on one line, then the reason on the next.
  EXPECT_EXIT(
      {
        ::setenv("MIRVAK_ERROR_BOX", "stderr", 1);
        show_error_box("Device ID bootstrap failed", "Reason: x");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "Mirvak POS — Device ID bootstrap failed\nReason: x");
}

}  // namespace
}  // namespace mirvak::shell
