/*
 * Tests the shell's plugins: how autostart entries are quoted, written, read back and removed; how
 * the installed program is found when its running file was replaced or deleted; window geometry
 * saved at exit or on close and restored at the next start; the updater settings checks; the
 * script injected into pages; and the opener's address filter. Tests built on ConfigHome resolve
 * autostart and window-state files under that fixture's private configuration folder. The upgrade
 * test spawns a copied helper program and steps it through marker files (ready, go, result) in a
 * scratch folder, so the program file can be renamed over or deleted while the helper is still
 * running from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/app_config.hpp"
#include "core/error.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/host.hpp"
#include "shell/plugins/window_state.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"

namespace mirvak::shell {
namespace {

namespace fs = std::filesystem;
using headless::HeadlessApp;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own configuration folder, so saved state never leaks between tests.
struct ConfigHome : ::testing::Test {
  // The autostart and window-state paths below are all built from home.config().
  test::PrivateHome home;
};

// ---------------------------------------------------------------- autostart

TEST(DesktopEntry, ExecArgumentsAreQuotedWhereTheRulesAskForIt) {
  struct Case {
    const char* arg;
    const char* exec;
  };
  // Arguments with a space, quote, dollar, backtick or backslash are wrapped in double quotes, and
  // those characters are backslash-escaped inside; a percent sign is doubled with no quotes; an
  // empty argument becomes a quoted empty pair. For example, /a/"q" becomes "/a/\"q\"".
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

// Covers the entry's path from the identifier, creating it twice without change, a desktop's
// Hidden switch, and removal.
TEST_F(ConfigHome, AutostartEntryIsWrittenReadAndRemoved) {
  XdgAutostart a("Mirvak POS", "example.mirvak.pos", "/opt/Mirvak POS/mirvak-pos-desktop", {"--mirvak-autostart"});
  const fs::path entry = home.config() / "autostart" / "example.mirvak.pos.desktop";
  EXPECT_EQ(a.entry_path(), entry);
  EXPECT_FALSE(a.is_enabled());
  a.disable();  // nothing to remove is no error

  a.enable();
  const std::string text = read(entry);
  EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\n"));
  EXPECT_THAT(text, HasSubstr("\nName=Mirvak POS\n"));
  // The program path holds a space and so is quoted; the flag is not.
  EXPECT_THAT(text, HasSubstr("\nExec=\"/opt/Mirvak POS/mirvak-pos-desktop\" --mirvak-autostart\n"));
  EXPECT_TRUE(a.is_enabled());
  a.enable();  // again: the same entry
  // A second enable leaves the file byte-for-byte the same.
  EXPECT_EQ(read(entry), text);

  // A desktop that switches the entry off marks it hidden.
  { std::ofstream(entry, std::ios::app) << "Hidden=true\n"; }
  // is_enabled reads the entry's keys, not just whether the file exists.
  EXPECT_FALSE(a.is_enabled());

  a.disable();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(a.is_enabled());
}

// A plain file named autostart makes folder creation fail, so enable throws with the OS reason in
// the chain.
TEST_F(ConfigHome, AutostartFailuresAreErrorsWithTheOsReason) {
  // The autostart folder's place is taken by a file.
  { std::ofstream(home.config() / "autostart") << "x"; }
  XdgAutostart a("Mirvak POS", "example.mirvak.pos", "/usr/bin/x", {"--mirvak-autostart"});
  try {
    a.enable();
    FAIL() << "enable succeeded";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.chain_text(), HasSubstr("cannot create the autostart folder"));
  }
  // A folder path that is a file makes the check throw rather than report false.
  EXPECT_THROW(a.is_enabled(), core::Error);
}

// The plugin supplies only the arguments; the product name and identifier come from AppConfig, and
// the program is the running executable.
TEST_F(ConfigHome, TheAppsFacilityTakesThePluginsArguments) {
  Builder b;
  b.plugin(plugins::autostart({"--mirvak-autostart"}));
  AppConfig cfg;
  cfg.product_name = "Mirvak POS";
  cfg.identifier = "example.mirvak.pos";
  auto app = headless::build(b, cfg);
  app->autostart()->enable();
  const std::string text = read(home.config() / "autostart" / "example.mirvak.pos.desktop");
  EXPECT_THAT(text, HasSubstr(" --mirvak-autostart\n"));
  // The Exec line starts with the current executable, quoted by the same rules as above.
  EXPECT_THAT(text, HasSubstr("Exec=" + desktop_exec_argument(current_executable().string())));

  Builder none;
  auto bare = headless::build(none, cfg);
  // Without the autostart plugin, asking for the facility throws.
  EXPECT_THROW(bare->autostart(), core::Error);
}

// Each argument is quoted, given the key file's escapes, followed by a flag and the %U field code,
// and then parsed back to the program alone.
TEST(DesktopEntry, TheProgramIsReadBackFromTheExecLine) {
  // Whatever the writer quotes and escapes comes back as it was.
  for (const char* arg : {"/usr/bin/mirvak-pos-desktop", "/opt/Mirvak POS/bin/app", "/a/\"q\"", "/a/$HOME",
                          "/a/`x`", "/a\\b", "/a/100%", "/a/%%b", "/a/tab\there"}) {
    const std::string value = desktop_entry_value(desktop_exec_argument(arg) + " --mirvak-autostart %U");
    EXPECT_EQ(desktop_exec_program(value), std::optional<std::string>(arg)) << value;
  }
  struct Case {
    const char* value;
    std::optional<std::string> program;
  };
  // Leading blanks are skipped, a space or tab ends the program, the key file's \s and \n escapes
  // are undone, and an unclosed quote, an empty quoted program or a blank value gives no program.
  const Case cases[] = {
      {"  mirvak-pos-desktop --x", "mirvak-pos-desktop"},
      {"\"/opt/a\\sb/app\" --x", "/opt/a b/app"},       // the key file's escaped space
      {"\"/opt/a b/app\"\t--x", "/opt/a b/app"},
      {"\"/a/\\n\" x", "/a/\n"},                         // "\n" of the key file inside quotes
      {"\"/a/unclosed --x", std::nullopt},
      {"\"\" --x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_program(c.value), c.program) << c.value;
}

// Writes a one-line shell script and sets exactly the given permission bits.
fs::path make_file(const fs::path& p, fs::perms perms) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
  return p;
}
// kExecutable carries the owner's execute bit; kPlain lacks it, so the file exists but cannot be
// run.
constexpr auto kExecutable = fs::perms::owner_all;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// installed_program takes the link text of the running image plus the image itself; the "
// (deleted)" suffix mimics the text Linux reports for a running program whose file was removed.
TEST(InstalledProgram, ADeletedImageIsNamedByTheFileNowAtItsPath) {
  test::TempDir dir;
  const fs::path image = make_file(dir.path() / "old-image", kExecutable);  // the running file
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  const fs::path path = bin / "mirvak-pos-desktop";
  const fs::path deleted = path.string() + " (deleted)";

  // Untouched link texts pass as they are.
  EXPECT_EQ(installed_program("/usr/bin/mirvak-pos-desktop", image), "/usr/bin/mirvak-pos-desktop");

  // Nothing at the bare path, a file that cannot be run, a folder: the command must fail.
  const auto fails = [&](const char* what) {
    // Every failure case must give exactly this message, naming the path without the suffix.
    try {
      installed_program(deleted, image);
      ADD_FAILURE() << what << ": no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.chain_text(), "this program's file " + path.string() + " was removed and no program took its place")
          << what;
    }
  };
  fails("nothing there");
  make_file(path, kPlain);
  fails("not executable");
  fs::remove(path);
  fs::create_directory(path);
  fails("a folder");
  fs::remove(path);

  make_file(path, kExecutable);
  // Once an executable file sits at the bare path, that path is returned.
  EXPECT_EQ(installed_program(deleted, image), path);
  // A symlink at the path (an alternatives link) is the installed name too.
  fs::remove(path);
  fs::create_symlink(image, path);
  // The link's own path is returned, not its target.
  EXPECT_EQ(installed_program(deleted, image), path);

  // A program whose own name ends in " (deleted)" is not mistaken for a removed one.
  const fs::path odd = make_file(bin / "tool (deleted)", kExecutable);
  // The file exists under its full name, so the test expects that name back unchanged.
  EXPECT_EQ(installed_program(odd, odd), odd);
}

// starts_at_login also needs the Exec program to exist and be executable, while is_enabled looks
// only at the entry.
TEST_F(ConfigHome, AnEntryWhoseProgramIsGoneDoesNotStartAtLogin) {
  test::TempDir bin;
  const fs::path program = make_file(bin.path() / "mirvak pos", kExecutable);
  XdgAutostart a("Mirvak POS", "example.mirvak.pos", program, {"--mirvak-autostart"});
  a.enable();
  EXPECT_TRUE(a.is_enabled());
  EXPECT_TRUE(a.starts_at_login());

  // Removing the execute bit alone is enough to stop it.
  fs::permissions(program, kPlain);
  EXPECT_FALSE(a.starts_at_login());
  fs::remove(program);
  EXPECT_TRUE(a.is_enabled());  // the entry itself is still there
  EXPECT_FALSE(a.starts_at_login());

  // Entries written by hand: a bare name is looked up in PATH, a hidden entry starts nothing.
  const fs::path entry = a.entry_path();
  // PATH is changed for the lookup cases below and restored at the end; the missing folder comes
  // first, so the lookup must go on to the next folder.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + bin.path().string()).c_str(), 1);
  make_file(bin.path() / "pos-tool", kExecutable);
  struct Case {
    const char* text;
    bool starts;
  };
  // Cases: blanks around the equals sign are accepted; an Exec program absent from PATH fails;
  // Hidden=true fails; no Exec key fails; Exec outside the [Desktop Entry] group fails.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec = pos-tool --mirvak-autostart\n", true},
      {"[Desktop Entry]\nExec=missing-tool --mirvak-autostart\n", false},
      {"[Desktop Entry]\nExec=pos-tool\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\n", false},
      {"[Other]\nExec=pos-tool\n", false},
  };
  for (const auto& c : cases) {
    // Truncating rewrites the whole entry for each case.
    std::ofstream(entry, std::ios::trunc) << c.text;
    EXPECT_EQ(a.starts_at_login(), c.starts) << c.text;
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

// The helper program, started from a copy of its file; killed by the test whatever happens.
class AutostartHelper {
 public:
  // Spawns the program with the sync folder as its only argument; on spawn failure pid_ is -1, so
  // the destructor and go do nothing to a process.
  AutostartHelper(const fs::path& program, const fs::path& dir) : dir_(dir) {
    std::vector<std::string> args = {program.string(), dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child inherits this process's environment.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Kills and reaps the child only if go has not already reaped it.
  ~AutostartHelper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_ready() const { return wait_for(dir_ / "ready"); }
  // Lets it write the entry; answers its exit code and result text.
  std::pair<int, std::string> go() {
    // The go file is the helper's signal to write its entry.
    std::ofstream(dir_ / "go") << "go";
    int status = 0;
    // std::exchange clears pid_ before waiting, so the destructor never signals a reaped process;
    // a timeout returns -1 with no text.
    if (!wait_for(dir_ / "result") || ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return {-1, ""};
    // A child that did not exit normally (for example, one killed by a signal) gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(dir_ / "result")};
  }

 private:
  // Polls every 10 ms and gives up after 20 seconds.
  static bool wait_for(const fs::path& p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  fs::path dir_;
  pid_t pid_ = -1;
};

// Cases: the program file left alone, replaced by rename, and deleted while the helper runs; the
// first two must write the installed path and exit 0, the last must exit 1.
TEST_F(ConfigHome, AProgramUpgradedInPlaceWritesItsInstalledPath) {
  const fs::path entry = home.config() / "autostart" / "test.mirvak.autostart.desktop";
  test::TempDir install;
  const fs::path program = install.path() / "Mirvak POS" / "mirvak-pos-desktop";
  fs::create_directories(program.parent_path());
  const fs::path next = program.string() + ".new";

  enum class Change { None, RenamedOver, Removed };
  struct Case {
    const char* name;
    Change change;
    int code;
  };
  for (const auto& c : {Case{"unchanged", Change::None, 0}, Case{"renamed over", Change::RenamedOver, 0},
                        Case{"removed", Change::Removed, 1}}) {
    SCOPED_TRACE(c.name);
    // Each case starts with no entry from the previous one.
    fs::remove(entry);
    // The helper's built file is copied into the install folder so the test can replace or delete
    // it under the running process.
    fs::copy_file(MIRVAK_AUTOSTART_HELPER, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, kExecutable);
    test::TempDir sync;
    AutostartHelper helper(program, sync.path());
    // Waiting for ready makes sure the helper already runs from the old file before it is changed.
    ASSERT_TRUE(helper.wait_ready());
    if (c.change == Change::RenamedOver) {
      // What a package upgrade does: the new file is written aside, then renamed over the old.
      fs::copy_file(MIRVAK_AUTOSTART_HELPER, next, fs::copy_options::overwrite_existing);
      // After the rename the path names a new file, while the running image's file is unlinked.
      fs::rename(next, program);
    } else if (c.change == Change::Removed) {
      fs::remove(program);
    }
    const auto [code, result] = helper.go();
    ASSERT_EQ(code, c.code) << result;
    if (c.code == 0) {
      EXPECT_EQ(result, "ok");
      // The entry names the installed path itself, not the removed image's text.
      EXPECT_THAT(read(entry), HasSubstr("\nExec=\"" + program.string() + "\" --mirvak-autostart\n"));
      // No arguments are needed here, since only the entry at the identifier's path and its Exec
      // program are checked.
      XdgAutostart check("Mirvak POS", "test.mirvak.autostart", program, {});
      EXPECT_TRUE(check.starts_at_login());
    } else {
      EXPECT_EQ(result, "this program's file " + program.string() + " was removed and no program took its place");
      // A failed write leaves the autostart folder empty.
      EXPECT_TRUE(fs::is_empty(entry.parent_path()));  // no entry, no half-written file
    }
  }
}

// ---------------------------------------------------------------- window state

AppConfig one_window() {
  // The till window opens maximized, which the next test relies on.
  AppConfig cfg = test::main_config("example.mirvak.pos", "https://app.mirvak.example/biller");
  test::till_window(cfg.windows.front());
  return cfg;
}

// A fresh app each call, so the second one reads what the first saved.
std::shared_ptr<HeadlessApp> app_with_window_state() {
  Builder b;
  b.plugin(plugins::window_state());
  return headless::build(b, one_window());
}

// Geometry changed by the user is saved at exit and comes back at the next start.
TEST_F(ConfigHome, WindowStateWrittenAtExitIsRestoredAtTheNextStart) {
  const fs::path file = home.config() / "example.mirvak.pos" / ".window-state.json";
  {
    auto app = app_with_window_state();
    auto w = app->headless_window("main");
    EXPECT_TRUE(w->is_maximized());
    w->unmaximize();
    w->user_resize({1100, 760});
    w->user_move({40, 30});
    w->set_fullscreen(true);
    // Pending window events are processed before exit, so the saved state sees the final values.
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
  // Fullscreen is restored, and the saved state was not maximized.
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_FALSE(w->is_maximized());
  // Leaving fullscreen shows the saved size and position.
  w->set_fullscreen(false);
  EXPECT_EQ(w->inner_size(), (PhysicalSize{1100, 760}));
  EXPECT_EQ(w->outer_position(), (PhysicalPosition{40, 30}));
}

TEST_F(ConfigHome, TheRestoredGeometryIsKeptWhileMaximizedAndNeverBelowTheMinimum) {
  const fs::path file = home.config() / "example.mirvak.pos" / ".window-state.json";
  // Saves 800x500 at (10, 20) with four flags set so that the window starts maximized and
  // undecorated and is recorded as hidden.
  window_state::save(file, {{"main", window_state::Saved{800, 500, 10.0, 20.0, true, false, false, false}}});
  auto app = app_with_window_state();
  auto w = app->headless_window("main");
  EXPECT_TRUE(w->is_maximized());
  EXPECT_FALSE(w->is_decorated());
  // Saved hidden: the window still shows on a start by hand.
  EXPECT_TRUE(w->is_visible());
  w->unmaximize();
  app->pump();
  // The test expects 1024x700 rather than the saved 800x500, since the size is never restored
  // below the minimum.
  EXPECT_EQ(w->inner_size(), (PhysicalSize{1024, 700}));
  w->maximize();
  app->pump();
  app->exit(0);
  // The file keeps the non-maximized geometry together with the maximized flag.
  const auto s = window_state::load(file).at("main");
  EXPECT_EQ(s.width, 1024);
  EXPECT_EQ(s.height, 700);
  EXPECT_EQ(s.x, 10);
  EXPECT_TRUE(s.maximized);
}

// A file that is not JSON is ignored at start, and a window's closing writes the file with no
// exit.
TEST_F(ConfigHome, AWindowThatGoesAwayIsSavedAndADamagedFileIsIgnored) {
  const fs::path file = home.config() / "example.mirvak.pos" / ".window-state.json";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "{not json"; }
  auto app = app_with_window_state();
  EXPECT_TRUE(app->headless_window("main")->is_maximized());  // the configuration stands
  WindowOptions o;
  o.label = "customer-display";
  o.width = 800;
  o.height = 480;
  // A second window is created at runtime, so its state has no entry from the configuration.
  auto cd = app->create_window(o);
  app->headless_window("customer-display")->user_move({1920, 0});
  app->headless_window("customer-display")->user_close();
  // Read right after the close, with no pump or exit in between.
  const auto saved = window_state::load(file);
  ASSERT_EQ(saved.count("customer-display"), 1u);
  EXPECT_EQ(saved.at("customer-display").width, 800);
  EXPECT_EQ(saved.at("customer-display").x, 1920);
}

// ---------------------------------------------------------------- updater, page script, opener

TEST(Updater, TheBuiltInSettingsPassAndBadOnesStopTheBuild) {
  // The built-in configuration must pass the checks, and its one endpoint must have every template
  // placeholder filled with the platform and version.
  const AppConfig cfg = config::make_app_config();
  EXPECT_NO_THROW(detail::check_updater_settings(cfg.updater));
  const auto endpoints = detail::updater_endpoints(cfg);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_THAT(endpoints[0], HasSubstr("/linux/"));
  EXPECT_THAT(endpoints[0], ::testing::EndsWith("/1.0.0"));
  EXPECT_THAT(endpoints[0], Not(HasSubstr("{{")));

  UpdaterConfig bad = cfg.updater;
  // An http endpoint that still carries a placeholder must be refused.
  bad.endpoints = {"http://updates.example/{{target}}"};
  EXPECT_THROW(detail::check_updater_settings(bad), core::Error);
  bad = cfg.updater;
  bad.pubkey = "bm90IGEga2V5";  // "not a key"
  EXPECT_THROW(detail::check_updater_settings(bad), core::Error);
  // Text that is not base64 is refused as well.
  bad.pubkey = "***";
  EXPECT_THROW(detail::check_updater_settings(bad), core::Error);
}

// An empty plugin list gives an empty script; each plugin adds its own part only when present.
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

// Only http, https, mailto and tel addresses with something after the scheme may be opened; the
// scheme is matched without case, and newlines, other schemes, bare paths and option-like text are
// refused.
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
