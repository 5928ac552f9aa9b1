#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <thread>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "shell/plugins/window_state.hpp"
#include "support/child_process.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"

namespace mirvak::shell {
namespace {

using namespace std::chrono_literals;
using gtk::testing::pump_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

AppConfig config_with_tray() {
  AppConfig cfg = test::main_config("test.mirvak.tray", "about:blank");
  cfg.windows.front().width = 900;
  cfg.windows.front().height = 600;
  cfg.tray = TrayConfig{"", Image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 180)}, "Mirvak POS — Running", true};
  return cfg;
}

Menu small_menu() {
  return Menu{{MenuItem{"tray-show", "Show POS", true, std::nullopt}, MenuEntry::separator(),
               MenuItem{"tray-quit", "Quit Mirvak POS", true, std::nullopt}}};
}

struct GtkTrays : ::testing::Test {
  test::PrivateHome home;
  Builder builder{gtk::backend()};
  std::unique_ptr<App> app;
  std::shared_ptr<AppHandle> handle;
  std::vector<std::string> menu_ids;
  std::vector<std::string> icon_events;

  GtkTrays() {
    builder.on_menu_event([this](AppHandle&, const std::string& id) { menu_ids.push_back(id); });
  }
  void build(AppConfig cfg = config_with_tray()) {
    app = builder.build(std::move(cfg));
    handle = app->handle();
  }
  TrayOptions options() {
    TrayOptions o;
    o.id = "mirvak-tray";
    o.tooltip = "Mirvak POS — starting…";
    o.menu = small_menu();
    o.menu_on_left_click = false;
    o.on_icon_event = [this](AppHandle&, Tray&, const TrayIconEvent& e) {
      icon_events.push_back(std::string(e.button == MouseButton::Left ? "left" : e.button == MouseButton::Right ? "right" : "middle") +
                            (e.state == MouseButtonState::Up ? "-up" : "-down"));
    };
    return o;
  }
};

TEST_F(GtkTrays, TheConfiguredIconStandsBesideTheOneTheProgramBuilds) {
  build();
  auto configured = handle->tray_by_id("main");
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(configured->tooltip(), "Mirvak POS — Running");
  // Without a StatusNotifier host on the bus the icon is an XEmbed one.
  EXPECT_EQ(gtk::testing::tray_kind(*configured), "status-icon");
  EXPECT_TRUE(gtk::testing::tray_menu(*configured).empty());
  EXPECT_FALSE(gtk::testing::tray_button(*configured, MouseButton::Left, MouseButtonState::Down));

  auto tray = handle->build_tray(options());
  EXPECT_EQ(handle->tray_by_id("mirvak-tray"), tray);
  EXPECT_THAT(gtk::testing::tray_menu(*tray), ElementsAre("tray-show:Show POS", "-", "tray-quit:Quit Mirvak POS"));
  EXPECT_THROW(handle->build_tray(options()), core::Error);  // one icon per id
  EXPECT_EQ(configured->tooltip(), "Mirvak POS — Running");
}

TEST_F(GtkTrays, MenuItemsGoToEveryMenuHandlerAndClicksToTheIconHandler) {
  build();
  auto tray = handle->build_tray(options());
  ASSERT_TRUE(gtk::testing::activate_tray_item(*tray, "tray-show"));
  EXPECT_FALSE(gtk::testing::activate_tray_item(*tray, "no-such-item"));
  EXPECT_THAT(menu_ids, ElementsAre("tray-show"));

  // The menu opens on a right press only (menu_on_left_click is off).
  EXPECT_FALSE(gtk::testing::tray_button(*tray, MouseButton::Left, MouseButtonState::Down));
  EXPECT_FALSE(gtk::testing::tray_button(*tray, MouseButton::Left, MouseButtonState::Up));
  EXPECT_TRUE(gtk::testing::tray_button(*tray, MouseButton::Right, MouseButtonState::Down));
  EXPECT_FALSE(gtk::testing::tray_button(*tray, MouseButton::Right, MouseButtonState::Up));
  EXPECT_THAT(icon_events, ElementsAre("left-down", "left-up", "right-down", "right-up"));
}

TEST_F(GtkTrays, TooltipFollowsFromAnyThread) {
  build();
  auto tray = handle->build_tray(options());
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — starting…");
  std::thread([tray] { tray->set_tooltip("Mirvak POS — offline"); }).join();
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — offline");
  pump_until([] { return false; }, 100ms);  // the icon's own update runs on this thread
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — offline");
}

TEST_F(GtkTrays, AnXEmbedIconDocksWhenATrayComesUpAndLeavesWithIt) {
  build();
  // The test desktop runs no panel.
  const auto missing = handle->tray_host_missing();
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, HasSubstr("no StatusNotifier host"));
  EXPECT_THAT(*missing, HasSubstr("no XEmbed system tray"));
  auto tray = handle->build_tray(options());
  pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(tray->is_docked());

  test::TempDir dir;
  const auto status = dir.path() / "embedded";
  {
    test::ChildProcess panel(MIRVAK_FAKE_TRAY, {status.string()});
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(status); }, 10s)) << "the stand-in tray did not start";
    EXPECT_EQ(handle->tray_host_missing(), std::nullopt);
    // The waiting icons, the configured one and ours, dock; one built now docks as well.
    EXPECT_TRUE(pump_until([&] { return tray->is_docked(); }, 10s));
    EXPECT_TRUE(pump_until([&] { return handle->tray_by_id("main")->is_docked(); }, 10s));
    auto later = handle->build_tray([&] {
      auto o = options();
      o.id = "later";
      return o;
    }());
    EXPECT_TRUE(pump_until([&] { return later->is_docked(); }, 10s));
    panel.terminate();
  }
  EXPECT_TRUE(pump_until([&] { return !tray->is_docked(); }, 10s));
  EXPECT_TRUE(handle->tray_host_missing());
}

TEST_F(GtkTrays, MessageDialogShowsWithoutWaiting) {
  build();
  MessageDialog d{"Mirvak POS", "Paper low", MessageKind::Warning, "main"};
  handle->show_message(d);
  GtkWidget* found = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        g_list_free(tops);
        return found != nullptr;
      },
      5s));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(found)), "Mirvak POS");
  gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_OK);
}

TEST_F(GtkTrays, WindowStateIsAppliedToTheRealWindow) {
  const auto file = home.config() / "test.mirvak.tray" / ".window-state.json";
  window_state::save(file, {{"main", window_state::Saved{1000, 640, 30.0, 40.0, false, true, true, true}}});
  builder.plugin(plugins::window_state());
  build();
  auto w = handle->window("main");
  ASSERT_TRUE(pump_until([&] { return w->is_fullscreen(); }, 5s));
  w->set_fullscreen(false);
  ASSERT_TRUE(pump_until([&] { return !w->is_fullscreen() && w->inner_size() == PhysicalSize{1000, 640}; }, 10s))
      << w->inner_size().width << "x" << w->inner_size().height;
}

}  // namespace
}  // namespace mirvak::shell
