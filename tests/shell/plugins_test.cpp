#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/host.hpp"
#include "shell/plugins/window_state.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

namespace fs = std::filesystem;
using headless::HeadlessApp;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own configuration folder, so saved state never leaks between tests.
struct ConfigHome : ::testing::Test {
  test::TempDir dir;
  std::string before;
  ConfigHome() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) before = v;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  ~ConfigHome() override { ::setenv("XDG_CONFIG_HOME", before.c_str(), 1); }
};

// ---------------------------------------------------------------- autostart

TEST(DesktopEntry, ExecArgumentsAreQuotedWhereTheRulesAskForIt) {
  struct Case {
    const char* arg;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/mirvak-pos-desktop", "/usr/bin/mirvak-pos-desktop"},
      {"--mirvak-autostart", "--mirvak-autostart"},
      {"/opt/Mirvak POS/bin/app", "\"/opt/Mirvak POS/bin/app\""},
      {"/a/\"q\"", "\"/a/\\\"q\\\"\""},
      {"/a/$HOME", "\"/a/\\$HOME\""},
      {"/a/`x`", "\"/a/\\`x\\`\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/a/100%", "/a/100%%"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
  // The key file's own escapes come on top.
  EXPECT_EQ(desktop_entry_value("\"/a\\\\b\"\n"), "\"/a\\\\\\\\b\"\\n");
}

TEST_F(ConfigHome, AutostartEntryIsWrittenReadAndRemoved) {
  XdgAutostart a("Mirvak POS", "example.mirvak.pos", "/opt/Mirvak POS/mirvak-pos-desktop", {"--mirvak-autostart"});
  const fs::path entry = dir.path() / "autostart" / "example.mirvak.pos.desktop";
  EXPECT_EQ(a.entry_path(), entry);
  EXPECT_FALSE(a.is_enabled());
  a.disable();  // nothing to remove is no error

  a.enable();
  const std::string text = read(entry);
  EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\n"));
  EXPECT_THAT(text, HasSubstr("\nName=Mirvak POS\n"));
  EXPECT_THAT(text, HasSubstr("\nExec=\"/opt/Mirvak POS/mirvak-pos-desktop\" --mirvak-autostart\n"));
  EXPECT_TRUE(a.is_enabled());
  a.enable();  // again: the same entry
  EXPECT_EQ(read(entry), text);

  // A desktop that switches the entry off marks it hidden.
  { std::ofstream(entry, std::ios::app) << "Hidden=true\n"; }
  EXPECT_FALSE(a.is_enabled());

  a.disable();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(a.is_enabled());
}

TEST_F(ConfigHome, AutostartFailuresAreErrorsWithTheOsReason) {
  // The autostart folder's place is taken by a file.
  { std::ofstream(dir.path() / "autostart") << "x"; }
  XdgAutostart a("Mirvak POS", "example.mirvak.pos", "/usr/bin/x", {"--mirvak-autostart"});
  try {
    a.enable();
    FAIL() << "enable succeeded";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.chain_text(), HasSubstr("cannot create the autostart folder"));
  }
  EXPECT_THROW(a.is_enabled(), core::Error);
}

TEST_F(ConfigHome, TheAppsFacilityTakesThePluginsArguments) {
  Builder b;
  b.plugin(plugins::autostart({"--mirvak-autostart"}));
  AppConfig cfg;
  cfg.product_name = "Mirvak POS";
  cfg.identifier = "example.mirvak.pos";
  auto app = headless::build(b, cfg);
  app->autostart()->enable();
  const std::string text = read(dir.path() / "autostart" / "example.mirvak.pos.desktop");
  EXPECT_THAT(text, HasSubstr(" --mirvak-autostart\n"));
  EXPECT_THAT(text, HasSubstr("Exec=" + desktop_exec_argument(current_executable().string())));

  Builder none;
  auto bare = headless::build(none, cfg);
  EXPECT_THROW(bare->autostart(), core::Error);
}

// ---------------------------------------------------------------- window state

AppConfig one_window() {
  AppConfig cfg;
  cfg.product_name = "Mirvak POS";
  cfg.identifier = "example.mirvak.pos";
  WindowConfig w;
  w.label = "main";
  w.url = "https://app.mirvak.example/biller";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 700;
  w.center = true;
  w.maximized = true;
  cfg.windows.push_back(w);
  return cfg;
}

std::shared_ptr<HeadlessApp> app_with_window_state() {
  Builder b;
  b.plugin(plugins::window_state());
  return headless::build(b, one_window());
}

TEST_F(ConfigHome, WindowStateWrittenAtExitIsRestoredAtTheNextStart) {
  const fs::path file = dir.path() / "example.mirvak.pos" / ".window-state.json";
  {
    auto app = app_with_window_state();
    auto w = app->headless_window("main");
    EXPECT_TRUE(w->is_maximized());
    w->unmaximize();
    w->user_resize({1100, 760});
    w->user_move({40, 30});
    w->set_fullscreen(true);
    app->pump();
    app->exit(0);
  }
  ASSERT_TRUE(fs::exists(file));
  const auto saved = window_state::load(file);
  ASSERT_EQ(saved.count("main"), 1u);
  const auto& s = saved.at("main");
  EXPECT_EQ(s.width, 1100);
  EXPECT_EQ(s.height, 760);
  EXPECT_EQ(s.x, 40);
  EXPECT_EQ(s.y, 30);
  EXPECT_FALSE(s.maximized);
  EXPECT_TRUE(s.fullscreen);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.decorated);

  auto next = app_with_window_state();
  auto w = next->headless_window("main");
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_FALSE(w->is_maximized());
  w->set_fullscreen(false);
  EXPECT_EQ(w->inner_size(), (PhysicalSize{1100, 760}));
  EXPECT_EQ(w->outer_position(), (PhysicalPosition{40, 30}));
}

TEST_F(ConfigHome, TheRestoredGeometryIsKeptWhileMaximizedAndNeverBelowTheMinimum) {
  const fs::path file = dir.path() / "example.mirvak.pos" / ".window-state.json";
  window_state::save(file, {{"main", window_state::Saved{800, 500, 10.0, 20.0, true, false, false, false}}});
  auto app = app_with_window_state();
  auto w = app->headless_window("main");
  EXPECT_TRUE(w->is_maximized());
  EXPECT_FALSE(w->is_decorated());
  // Saved hidden: the window still shows on a start by hand.
  EXPECT_TRUE(w->is_visible());
  w->unmaximize();
  app->pump();
  EXPECT_EQ(w->inner_size(), (PhysicalSize{1024, 700}));
  w->maximize();
  app->pump();
  app->exit(0);
  const auto s = window_state::load(file).at("main");
  EXPECT_EQ(s.width, 1024);
  EXPECT_EQ(s.height, 700);
  EXPECT_EQ(s.x, 10);
  EXPECT_TRUE(s.maximized);
}

TEST_F(ConfigHome, AWindowThatGoesAwayIsSavedAndADamagedFileIsIgnored) {
  const fs::path file = dir.path() / "example.mirvak.pos" / ".window-state.json";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "{not json"; }
  auto app = app_with_window_state();
  EXPECT_TRUE(app->headless_window("main")->is_maximized());  // the configuration stands
  WindowOptions o;
  o.label = "customer-display";
  o.width = 800;
  o.height = 480;
  auto cd = app->create_window(o);
  app->headless_window("customer-display")->user_move({1920, 0});
  app->headless_window("customer-display")->user_close();
  const auto saved = window_state::load(file);
  ASSERT_EQ(saved.count("customer-display"), 1u);
  EXPECT_EQ(saved.at("customer-display").width, 800);
  EXPECT_EQ(saved.at("customer-display").x, 1920);
}

// ---------------------------------------------------------------- updater, page script, opener

TEST(Updater, TheBuiltInSettingsPassAndBadOnesStopTheBuild) {
  const AppConfig cfg = config::make_app_config();
  EXPECT_NO_THROW(detail::check_updater_settings(cfg.updater));
  const auto endpoints = detail::updater_endpoints(cfg);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_THAT(endpoints[0], HasSubstr("/linux/"));
  EXPECT_THAT(endpoints[0], ::testing::EndsWith("/1.0.0"));
  EXPECT_THAT(endpoints[0], Not(HasSubstr("{{")));

  UpdaterConfig bad = cfg.updater;
  bad.endpoints = {"http://updates.example/{{target}}"};
  EXPECT_THROW(detail::check_updater_settings(bad), core::Error);
  bad = cfg.updater;
  bad.pubkey = "bm90IGEga2V5";  // "not a key"
  EXPECT_THROW(detail::check_updater_settings(bad), core::Error);
  bad.pubkey = "***";
  EXPECT_THROW(detail::check_updater_settings(bad), core::Error);
}

TEST(PageScript, OpenerAndDialogReplaceLinksAlertAndConfirm) {
  EXPECT_EQ(detail::plugin_page_script({}), "");
  const std::string s = detail::plugin_page_script({plugins::shell(), plugins::dialog()});
  EXPECT_THAT(s, HasSubstr("'shell.open'"));
  EXPECT_THAT(s, HasSubstr("node.target !== '_blank'"));
  EXPECT_THAT(s, HasSubstr("^(https?:\\/\\/|mailto:|tel:)"));
  EXPECT_THAT(s, HasSubstr("window.alert = function"));
  EXPECT_THAT(s, HasSubstr("'dialog.message'"));
  EXPECT_THAT(s, HasSubstr("'dialog.confirm'"));
  EXPECT_THAT(detail::plugin_page_script({plugins::dialog()}), Not(HasSubstr("shell.open")));
  EXPECT_THAT(detail::plugin_page_script({plugins::shell()}), Not(HasSubstr("window.alert")));
}

TEST(Opener, OnlyWebMailAndPhoneAddressesAreOpened) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://mirvak.example/help", true}, {"http://127.0.0.1:8080/", true}, {"HTTPS://X.EXAMPLE/", true},
      {"mailto:support@mirvak.example", true}, {"tel:+441234567", true},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ftp://x.example/", false},
      {"smb://server/share", false}, {"https://", false}, {"mailto:", false}, {"", false},
      {"https://x.example/\nfile:///etc", false}, {"--help", false}, {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::openable_address(c.url), c.opens) << c.url;
}

}  // namespace
}  // namespace mirvak::shell
