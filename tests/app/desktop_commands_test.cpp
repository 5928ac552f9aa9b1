/*
 * Drives the desktop commands through a headless app built by the Commands fixture and checks the
 * exact JSON text each reply carries. The commands covered are the install-window status, the
 * autostart set and status pair, and bootstrap_complete. The fixture hands the command table a
 * clock that reads its own `now` field, so a test moves time by assigning that field before
 * invoking. The last test builds the real GTK application in a death-test child and quits it from
 * the tray.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/main_window.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dispatch.hpp"
#include "config/app_config.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/autostart.hpp"
#include "store/db.hpp"
#include "support/temp_store.hpp"
#include "support/test_env.hpp"
#include "update/install_policy.hpp"

namespace mirvak::app {
namespace {

namespace fs = std::filesystem;
using shell::Reply;
using T = core::TimeOfDay;
using ::testing::HasSubstr;

// The desktop commands with a clock the test sets.
struct Commands {
  // entry() resolves the autostart file under this home's config folder, so writes from
  // autostart_set land here.
  test::PrivateHome home;
  // The registered clock captures `this` and reads this field on every call, so a copied Commands
  // would still read the original's clock.
  T now = T::hms(12, 0);
  // Held by shared pointer because the command handler captures its own copy of the pointer.
  std::shared_ptr<commands::CommandTable> table = std::make_shared<commands::CommandTable>();
  std::shared_ptr<shell::headless::HeadlessApp> app;
  test::TempStore temp_store;
  // Initialised from temp_store, which works only because temp_store is declared above and is
  // therefore constructed first.
  store::DbHandle db = temp_store.db();

  explicit Commands(update::InstallPolicy policy = {}) {
    // The lambda is called whenever a command needs the time, so later changes to `now` reach the
    // replies.
    commands::register_desktop_commands(*table, [this] { return now; });
    shell::Builder b;
    b.manage(std::make_shared<update::InstallPolicy>(policy));
    b.manage(db);
    // Only the autostart plugin is installed; every other plugin from app_plugins() is dropped.
    for (auto& p : app_plugins())
      if (p.name == "autostart") b.plugin(std::move(p));
    // Every command call goes to the table, so the replies checked below come from the desktop
    // commands.
    b.command_handler([t = table](shell::AppHandle& a, shell::CommandCall& c) { return t->dispatch(a, c); });
    app = shell::headless::build(b, config::make_app_config());
  }
  // Sets the clock before invoking, so the reply is computed against `t`.
  Reply at(T t) {
    now = t;
    return app->invoke("updater_install_allowed", nlohmann::json::object());
  }
  fs::path entry() const { return home.config() / "autostart" / (app->config().identifier + ".desktop"); }
};

// The doubled braces are literal braces in fmt. The comparison is on text, so the key order here
// must match the reply's.
std::string status(bool allowed, long long seconds, const char* from, const char* to) {
  return fmt::format(R"({{"allowed":{},"secondsUntilWindow":{},"allowFrom":"{}","allowTo":"{}"}})", allowed, seconds,
                     from, to);
}

// The window includes `from` and excludes `to`. For 03:00..09:00 at 09:00, the next opening is
// 03:00 tomorrow, 18 h = 64800 s, and at 23:30 it is 3.5 h = 12600 s. At 02:59:59.5 the half
// second is dropped, giving 1. For 22:00..06:00 at 06:00, the wait is 16 h = 57600.
TEST(InstallWindowCommand, TheExamplesWithAnInjectedClock) {
  struct Case {
    T from, to, now;
    bool allowed;
    long long seconds;
  };
  const Case cases[] = {
      {T::hms(3, 0), T::hms(9, 0), T::hms(2, 0), false, 3600},
      {T::hms(3, 0), T::hms(9, 0), T::hms(3, 0), true, 0},
      {T::hms(3, 0), T::hms(9, 0), T::hms(8, 59, 59), true, 0},
      {T::hms(3, 0), T::hms(9, 0), T::hms(9, 0), false, 64800},
      {T::hms(3, 0), T::hms(9, 0), T::hms(23, 30), false, 12600},
      // The fraction of the current second is dropped.
      {T::hms(3, 0), T::hms(9, 0), T::hms(2, 59, 59, 500'000'000), false, 1},
      // Over midnight.
      {T::hms(22, 0), T::hms(6, 0), T::hms(23, 0), true, 0},
      {T::hms(22, 0), T::hms(6, 0), T::hms(5, 59, 59), true, 0},
      {T::hms(22, 0), T::hms(6, 0), T::hms(6, 0), false, 57600},
      {T::hms(22, 0), T::hms(6, 0), T::hms(21, 59, 59), false, 1},
      // Equal times: never open, a whole day away at that very second.
      {T::hms(4, 0), T::hms(4, 0), T::hms(4, 0), false, 86400},
      {T::hms(4, 0), T::hms(4, 0), T::hms(3, 0), false, 3600},
  };
  // A fresh Commands is built per case because the policy is fixed when the app is built.
  for (const auto& c : cases) {
    Commands cmd(update::InstallPolicy{c.from, c.to});
    const std::string from = core::format_hm(c.from), to = core::format_hm(c.to);
    // The reply's ok flag is true even when installing is not allowed; the streamed text names the
    // failing case.
    EXPECT_EQ(cmd.at(c.now), (Reply{true, status(c.allowed, c.seconds, from.c_str(), to.c_str())}))
        << from << ".." << to << " at " << core::format_hms(c.now);
  }
}

// The replies show "3:5" as "03:05" and "9:00pm" as "09:00". At 03:04 the window is 60 s away.
TEST(InstallWindowCommand, TheVariablesAreReadOnceAndShownWithTwoDigits) {
  test::PrivateHome home;
  ::setenv("MIRVAK_UPDATE_ALLOW_FROM", "3:5", 1);
  ::setenv("MIRVAK_UPDATE_ALLOW_TO", "9:00pm", 1);
  // The variables are removed before any invoke, so the replies show the values read while
  // building the policy here.
  Commands cmd(update::install_policy_from_env());
  ::unsetenv("MIRVAK_UPDATE_ALLOW_FROM");
  ::unsetenv("MIRVAK_UPDATE_ALLOW_TO");
  EXPECT_EQ(cmd.at(T::hms(3, 4)), (Reply{true, status(false, 60, "03:05", "09:00")}));
  EXPECT_EQ(cmd.at(T::hms(3, 5)), (Reply{true, status(true, 0, "03:05", "09:00")}));
  // Once unset, the variable reads as empty.
  EXPECT_FALSE(update::read_time_env("MIRVAK_UPDATE_ALLOW_FROM"));
}

TEST(AutostartCommands, SetWritesTheEntryStatusReportsItAndFalseRemovesIt) {
  Commands cmd;
  // Before any set, no entry exists, so the status is disabled.
  EXPECT_EQ(cmd.app->invoke("autostart_status"), (Reply{true, R"({"enabled":false,"launched_from_boot":false})"}));
  EXPECT_EQ(cmd.app->invoke("autostart_set", {{"enabled", true}}), (Reply{true, "null"}));
  std::ifstream in(cmd.entry());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The Exec line is the quoted current executable followed by the autostart flag.
  EXPECT_THAT(text, HasSubstr("Exec=" + shell::desktop_exec_argument(shell::current_executable().string()) +
                              " --mirvak-autostart\n"));
  EXPECT_EQ(cmd.app->invoke("autostart_status"), (Reply{true, R"({"enabled":true,"launched_from_boot":false})"}));

  EXPECT_EQ(cmd.app->invoke("autostart_set", {{"enabled", false}}), (Reply{true, "null"}));
  EXPECT_FALSE(fs::exists(cmd.entry()));
  EXPECT_EQ(cmd.app->invoke("autostart_status"), (Reply{true, R"({"enabled":false,"launched_from_boot":false})"}));
  // Disabling when no entry exists still succeeds.
  EXPECT_EQ(cmd.app->invoke("autostart_set", {{"enabled", false}}), (Reply{true, "null"}));

  // launched_from_boot comes from the process's arguments.
  EXPECT_TRUE(commands::autostart_status(*cmd.app, {"/usr/bin/mirvak-pos-desktop", "--mirvak-autostart"})
                  .launched_from_boot);
  // Only the exact `--mirvak-autostart` argument counts; the `=1` form does not.
  EXPECT_FALSE(commands::autostart_status(*cmd.app, {"/usr/bin/mirvak-pos-desktop", "--mirvak-autostart=1"})
                   .launched_from_boot);
}

TEST(AutostartCommands, StatusIsFalseForAnEntryWhoseProgramIsMissing) {
  Commands cmd;
  test::TempDir bin;
  const fs::path program = bin.path() / "mirvak-pos-desktop";
  { std::ofstream(program) << "#!/bin/sh\n"; }
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(cmd.entry().parent_path());
  {
    // The entry is written by hand with the Exec value escaped, and it points at the temporary
    // program instead of the test binary.
    std::ofstream(cmd.entry()) << "[Desktop Entry]\nType=Application\nName=Mirvak POS\nExec="
                               << shell::desktop_entry_value(shell::desktop_exec_argument(program.string()))
                               << " --mirvak-autostart\n";
  }
  EXPECT_EQ(cmd.app->invoke("autostart_status"), (Reply{true, R"({"enabled":true,"launched_from_boot":false})"}));
  // The entry stays in place, but with its program gone the status reports disabled.
  fs::remove(program);
  EXPECT_EQ(cmd.app->invoke("autostart_status"), (Reply{true, R"({"enabled":false,"launched_from_boot":false})"}));
  // Writing the entry again names this program, which is there.
  EXPECT_EQ(cmd.app->invoke("autostart_set", {{"enabled", true}}), (Reply{true, "null"}));
  EXPECT_EQ(cmd.app->invoke("autostart_status"), (Reply{true, R"({"enabled":true,"launched_from_boot":false})"}));
}

TEST(AutostartCommands, ArgumentAndFacilityErrors) {
  Commands cmd;
  EXPECT_EQ(cmd.app->invoke("autostart_set"), (Reply{false, "command autostart_set missing required key enabled"}));
  const Reply wrong = cmd.app->invoke("autostart_set", {{"enabled", "yes"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_THAT(wrong.text, HasSubstr("invalid args `enabled` for command `autostart_set`"));
  EXPECT_FALSE(fs::exists(cmd.entry()));

  // The autostart folder's place is taken by a file: the facility's error is the answer.
  { std::ofstream(cmd.home.config() / "autostart") << "x"; }
  // A plain file sits where the autostart folder should be, so creating the folder fails.
  const Reply failed = cmd.app->invoke("autostart_set", {{"enabled", true}});
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.text, HasSubstr("cannot create the autostart folder"));
  // Status also fails while the folder's path is a file.
  EXPECT_FALSE(cmd.app->invoke("autostart_status").ok);
}

// Returns -1 when device_state has no row with id 1, otherwise the stored flag.
int bootstrap_done(const store::DbHandle& db) {
  auto g = db->lock();
  auto st = g->prepare("SELECT bootstrap_done FROM device_state WHERE id = 1");
  int v = -1;
  if (st.step()) v = static_cast<int>(st.row().int64(0));
  return v;
}

TEST(BootstrapComplete, TwiceSucceedsAndSetsTheFlag) {
  Commands cmd;
  // After this the flag reads 0, not -1, so the row exists.
  store::ensure_device_id(cmd.db);
  EXPECT_EQ(bootstrap_done(cmd.db), 0);
  EXPECT_EQ(cmd.app->invoke("bootstrap_complete"), (Reply{true, "true"}));
  EXPECT_EQ(bootstrap_done(cmd.db), 1);
  EXPECT_EQ(cmd.app->invoke("bootstrap_complete"), (Reply{true, "true"}));
  EXPECT_EQ(bootstrap_done(cmd.db), 1);
}

TEST(BootstrapComplete, NoRowIsNoErrorAndAStoreFailureIsTheStoresMessage) {
  Commands cmd;
  { cmd.db->lock()->exec("DELETE FROM device_state"); }
  // With no row, the command still answers true and creates none, as the -1 below shows.
  EXPECT_EQ(cmd.app->invoke("bootstrap_complete"), (Reply{true, "true"}));
  EXPECT_EQ(bootstrap_done(cmd.db), -1);
  { cmd.db->lock()->exec("ALTER TABLE device_state RENAME TO device_state_gone"); }
  // The renamed table makes the store call fail, and its message becomes the reply text.
  const Reply failed = cmd.app->invoke("bootstrap_complete");
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.text, HasSubstr("no such table: device_state"));
}

// Builds the application on the real window system after an autostart launch and chooses
// "tray-quit" from the setup hook; never returns.
[[noreturn]] void run_app_and_quit_from_the_tray() {
  static test::PrivateHome home;  // removed by the exit that ends the process
  shell::Builder b(shell::gtk::backend());
  install_handlers(b);
  shell::AppConfig cfg = config::make_app_config();
  // The window loads a blank page.
  cfg.windows.at(0).url = "about:blank";
  SetupContext ctx{"about:blank", "device-1", nullptr, nullptr, nullptr, true};
  b.setup([ctx](shell::AppHandle& a) {
    setup_app(a, ctx, BackgroundTasks{});  // no store here: nothing to sync or probe
    // Exit codes 3 to 5 name the step that failed; only the tray's quit ending the process with 0
    // passes.
    if (a.window("main")->is_visible()) std::_Exit(3);
    auto tray = a.tray_by_id("mirvak-tray");
    if (!tray) std::_Exit(4);
    if (!shell::gtk::testing::activate_tray_item(*tray, "tray-quit")) std::_Exit(5);
  });
  auto app = b.build(std::move(cfg));
  app->run();
  // Reaching this line means run returned without the quit ending the process.
  std::_Exit(6);
}

// The real window system: "Quit Mirvak POS" in the tray ends the process with 0, also while the
// main window is hidden after an autostart launch.
TEST(TrayQuitDisplay, EndsTheProcessWithZero) {
  // The GTK backend needs an X display, so the test is skipped without one.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  // The threadsafe style re-runs the test binary for the child, so the window system starts in a
  // fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_app_and_quit_from_the_tray(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mirvak::app
