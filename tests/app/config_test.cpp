/*
 * Checks the configuration compiled into the app and the build-time generator that produces it.
 * The AppConfig tests read make_app_config() once and compare identity, the main window, the tray,
 * the embedded images, the updater settings and the exact command grant. The ConfigGenerator
 * fixture copies the source app.json, capabilities.json and icons into a temporary folder and lets
 * each test edit the JSON before it is written back. It then runs the generator as a child process
 * with fixed --set values and returns its exit code, standard error and generated source. The
 * generator tests are skipped when the build names no tool or source folder.
 */
#include "config/app_config.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// Declared for posix_spawn, which passes the test's own environment on to the generator.
extern char** environ;

// The generator cases need the tool and the source configuration; the build passes both.
#ifndef MIRVAK_CONFIG_GEN
#define MIRVAK_CONFIG_GEN ""
#endif
#ifndef MIRVAK_CONFIG_SOURCE_DIR
// An empty path marks the generator tests as unavailable, and SetUp then skips them.
#define MIRVAK_CONFIG_SOURCE_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
using mirvak::shell::AppConfig;
using ::testing::HasSubstr;

// Built on first call and shared by every test, including the fixture's pubkey_ initialiser.
const AppConfig& config() {
  static const AppConfig c = mirvak::config::make_app_config();
  return c;
}

// Prefixes each space-separated word with the plugin: ("event", "emit listen") gives
// {"event.emit", "event.listen"}. A repeated word collapses in the set, which the size check in
// PermissionGrant then catches.
std::set<std::string> split_words(const std::string& plugin, const std::string& list) {
  std::set<std::string> out;
  std::istringstream in(list);
  std::string word;
  while (in >> word) out.insert(plugin + "." + word);
  return out;
}

// Each character adds 6 bits, and a byte is emitted whenever 8 or more are pending, so four
// characters give 24 bits and three bytes. Decoding stops at the first '='. Any character outside
// the alphabet turns the whole result into a marker that no expectation matches.
std::string base64_decode(const std::string& s) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : s) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) return "<not base64>";
    bits = (bits << 6) | unsigned(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xff);
    }
  }
  return out;
}

TEST(AppConfig, Identity) {
  EXPECT_EQ(config().product_name, "Mirvak POS");
  EXPECT_EQ(config().version, "1.0.0");
  EXPECT_EQ(config().package_name, "mirvak-pos-desktop");
  EXPECT_EQ(config().description,
            "Mirvak POS \u2014 native desktop shell for restaurant billing, offline-first, LAN-capable.");
  // A reverse-domain name: at least two labels.
  EXPECT_THAT(config().identifier, ::testing::MatchesRegex("[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+"));
}

TEST(AppConfig, FrontendAndMainWindow) {
  const AppConfig& c = config();
  EXPECT_THAT(c.frontend_url, ::testing::MatchesRegex("https://[a-z0-9.-]+/"));
  EXPECT_EQ(c.dev_url, "http://localhost:3000/");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Mirvak POS");
  // The window URL must be the front-end URL followed by "biller", so the two change together.
  EXPECT_EQ(w.url, c.frontend_url + "biller");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.maximized);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.zoom_hotkeys);
  // The background must be present and fully opaque; the three channels pin the exact shade.
  ASSERT_TRUE(w.background.has_value());
  EXPECT_EQ(w.background->r, 0x0B);
  EXPECT_EQ(w.background->g, 0x0F);
  EXPECT_EQ(w.background->b, 0x17);
  EXPECT_EQ(w.background->a, 255);
}

TEST(AppConfig, ConfiguredTray) {
  ASSERT_TRUE(config().tray.has_value());
  const auto& t = *config().tray;
  EXPECT_EQ(t.id, "main");
  EXPECT_EQ(t.tooltip, "Mirvak POS \u2014 Running");
  EXPECT_TRUE(t.menu_on_left_click);
}

TEST(AppConfig, EmbeddedImages) {
  struct Case {
    const char* name;
    const mirvak::shell::Image* image;
    std::uint32_t size;
  };
  for (const Case& c : {Case{"window icon", &config().window_icon, 16},
                        Case{"tray image", &config().tray->image, 32}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.image->width, c.size);
    EXPECT_EQ(c.image->height, c.size);
    // RGBA takes four bytes per pixel: 16 x 16 x 4 = 1024 bytes for the window icon and 32 x 32 x
    // 4 = 4096 for the tray image.
    ASSERT_EQ(c.image->rgba.size(), std::size_t(c.size) * c.size * 4);
    EXPECT_TRUE(std::any_of(c.image->rgba.begin(), c.image->rgba.end(), [](auto b) { return b != 0; }));
    // Some pixels must be visible, not only colour under zero alpha.
    bool opaque = false;
    // Starting at index 3 and stepping by 4 visits only the alpha bytes.
    for (std::size_t i = 3; i < c.image->rgba.size(); i += 4) opaque = opaque || c.image->rgba[i] == 255;
    EXPECT_TRUE(opaque);
  }
}

TEST(AppConfig, Updater) {
  const auto& u = config().updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_THAT(u.endpoints[0],
              ::testing::MatchesRegex("https://[a-z0-9.-]+/\\{\\{target\\}\\}/\\{\\{arch\\}\\}/\\{\\{current_version\\}\\}"));
  // Length and decoded prefix together reject a key that is merely some valid base64 text.
  EXPECT_EQ(u.pubkey.size(), 152u);
  EXPECT_THAT(base64_decode(u.pubkey), ::testing::StartsWith("untrusted comment:"));
  EXPECT_EQ(u.windows_install_mode, "passive");
}

TEST(AppConfig, PermissionGrant) {
  ASSERT_EQ(config().capabilities.size(), 1u);
  const auto& cap = config().capabilities[0];
  EXPECT_FALSE(cap.identifier.empty());
  EXPECT_EQ(cap.windows, (std::set<std::string>{"main", "customer-display"}));

  // Each row gives a plugin's command count and command names. Summed, the counts are 103, the
  // total checked below, so every granted command must belong to one of these plugins.
  const std::map<std::string, std::pair<std::size_t, std::string>> table = {
      {"window", {34, "available_monitors close current_monitor cursor_position get_all_windows hide "
                      "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
                      "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
                      "is_minimizable is_minimized is_resizable is_visible maximize minimize "
                      "monitor_from_point outer_position outer_size primary_monitor scale_factor "
                      "set_fullscreen show start_dragging theme title unmaximize"}},
      {"webview", {4, "get_all_webviews internal_toggle_devtools webview_position webview_size"}},
      {"app", {7, "bundle_type identifier name register_listener remove_listener version shell_version"}},
      {"event", {4, "emit emit_to listen unlisten"}},
      {"image", {5, "from_bytes from_path new rgba size"}},
      {"menu", {22, "append create_default get insert is_checked is_enabled items new popup prepend remove "
                    "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
                    "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"}},
      {"path", {8, "basename dirname extname is_absolute join normalize resolve resolve_directory"}},
      {"resources", {1, "close"}},
      {"tray", {11, "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
                    "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"}},
      {"autostart", {3, "disable enable is_enabled"}},
      {"dialog", {1, "message"}},
      {"process", {2, "exit restart"}},
      {"shell", {1, "open"}},
  };
  std::set<std::string> expected;
  for (const auto& [plugin, row] : table) {
    const auto words = split_words(plugin, row.second);
    ASSERT_EQ(words.size(), row.first) << plugin;  // the table above is itself consistent
    // rfind at position 0 is a prefix test, and the trailing dot keeps one plugin name from
    // matching a longer one.
    const auto granted = std::count_if(cap.commands.begin(), cap.commands.end(),
                                       [&](const std::string& c) { return c.rfind(plugin + ".", 0) == 0; });
    EXPECT_EQ(std::size_t(granted), row.first) << plugin;
    expected.insert(words.begin(), words.end());
  }
  EXPECT_EQ(cap.commands.size(), 103u);
  // Set equality also catches a command with the right plugin but a wrong name, which the
  // per-plugin counts alone would miss.
  EXPECT_EQ(cap.commands, expected);

  // No updater or window-state command may be granted, under either spelling of the latter.
  for (const auto& c : cap.commands) {
    EXPECT_NE(c.rfind("updater.", 0), 0u) << c;
    EXPECT_NE(c.rfind("window-state.", 0), 0u) << c;
    EXPECT_NE(c.rfind("window_state.", 0), 0u) << c;
  }
  EXPECT_TRUE(cap.commands.count("dialog.message"));
  EXPECT_TRUE(cap.commands.count("window.set_fullscreen"));
  // These sit next to granted commands and must stay refused; for example, window.set_fullscreen
  // is granted but window.set_size is not.
  for (const char* refused : {"dialog.confirm", "dialog.ask", "dialog.open", "dialog.save", "window.set_size",
                              "window.set_position", "window.set_focus", "window.set_title"})
    EXPECT_FALSE(cap.commands.count(refused)) << refused;
}

// ------------------------------------------------------------------ the build-time generator

class ConfigGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP here also stops the test body, so no test runs with an empty tool or source path.
    if (std::string(MIRVAK_CONFIG_GEN).empty() || std::string(MIRVAK_CONFIG_SOURCE_DIR).empty())
      GTEST_SKIP() << "built without MIRVAK_CONFIG_GEN / MIRVAK_CONFIG_SOURCE_DIR";
    const fs::path src = MIRVAK_CONFIG_SOURCE_DIR;
    // The icons are copied next to the JSON files the generator is given, because the
    // configuration names its images by relative paths such as icons/16x16.png.
    fs::copy(src / "icons", dir_ / "icons", fs::copy_options::recursive);
    app_ = read_json(src / "app.json");
    capability_ = read_json(src / "capabilities.json");
  }

  // ordered_json keeps member order, so dump(2) writes the members back in source order. A
  // malformed file throws out of SetUp.
  static nlohmann::ordered_json read_json(const fs::path& p) {
    std::ifstream f(p);
    return nlohmann::ordered_json::parse(f);
  }
  // Opens a fresh stream each time, replacing any earlier file of that name.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  struct Result {
    int exit_code;
    std::string err, out;
  };

  // Runs the generator on the current app_/capability_ (or on raw texts written beforehand).
  Result generate(std::vector<std::string> extra = {}, bool write_files = true) {
    // With write_files false, the raw text the test wrote itself is used as is, for example a
    // duplicate member that a JSON object cannot hold.
    if (write_files) {
      write("app.json", app_.dump(2));
      write("capabilities.json", capability_.dump(2));
    }
    // The fixed settings fill the ${...} placeholders in the configuration; a test's extra
    // arguments are appended after them.
    std::vector<std::string> args = {MIRVAK_CONFIG_GEN,
                                     "--app", (dir_ / "app.json").string(),
                                     "--capability", (dir_ / "capabilities.json").string(),
                                     "--out", (dir_ / "out.cpp").string(),
                                     "--set", "MIRVAK_APP_IDENTIFIER=example.mirvak.test",
                                     "--set", "MIRVAK_WEB_HOST=web.mirvak.test",
                                     "--set", "MIRVAK_UPDATE_HOST=updates.mirvak.test",
                                     "--set", "MIRVAK_UPDATER_PUBKEY=" + pubkey_};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers point into args, which lives until posix_spawn returns. The list must end with
    // a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string err_path = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error (descriptor 2) goes to stderr.txt, truncated on every run, so err
    // holds only this run's messages.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // argv[0] is used as a path, without a PATH search.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn failure reports exit code -1, which no test expects, with the reason in err.
    if (rc != 0) return {-1, "spawn failed", ""};
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal also gives -1.
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err_path), slurp(dir_ / "out.cpp")};
    return r;
  }

  // An absent or unreadable file gives an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Declaration order matters: temp_ must be built before dir_ is initialised from its path.
  mirvak::test::TempDir temp_;
  fs::path dir_ = temp_.path();
  nlohmann::ordered_json app_, capability_;
  // The key from the built configuration is passed, so the pubkey checks pass unless a case
  // replaces the value in app.json.
  std::string pubkey_ = config().updater.pubkey;
};

// Runs the shipped files unchanged: every placeholder must be filled from the --set values and
// none may remain.
TEST_F(ConfigGenerator, AcceptsTheShippedConfigurationAndSubstitutesSettings) {
  const Result r = generate();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("make_app_config()"));
  EXPECT_THAT(r.out, HasSubstr("c.frontend_url = \"https://web.mirvak.test/\";"));
  EXPECT_THAT(r.out, HasSubstr("w.url = \"https://web.mirvak.test/biller\";"));
  EXPECT_THAT(r.out, HasSubstr("c.identifier = \"example.mirvak.test\";"));
  EXPECT_THAT(r.out, HasSubstr("\"https://updates.mirvak.test/{{target}}/{{arch}}/{{current_version}}\""));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("${")));
}

TEST_F(ConfigGenerator, RefusesMalformedValues) {
  using Edit = std::function<void(nlohmann::ordered_json& app, nlohmann::ordered_json& cap)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"short version", [](auto& a, auto&) { a["version"] = "1.0"; }, "not a semantic version"},
      {"leading zero", [](auto& a, auto&) { a["version"] = "1.02.0"; }, "not a semantic version"},
      {"frontend without host", [](auto& a, auto&) { a["frontend_url"] = "https:///"; }, "frontend_url"},
      {"frontend over http", [](auto& a, auto&) { a["frontend_url"] = "http://web.mirvak.test/"; },
       "scheme must be https"},
      {"frontend with a path", [](auto& a, auto&) { a["frontend_url"] = "https://web.mirvak.test/app"; },
       "root address"},
      {"not a URL", [](auto& a, auto&) { a["dev_url"] = "localhost:3000"; }, "dev_url"},
      {"window on another origin",
       [](auto& a, auto&) { a["windows"][0]["url"] = "https://elsewhere.test/biller"; },
       "not of the front-end URL's origin"},
      {"unknown endpoint placeholder",
       [](auto& a, auto&) { a["updater"]["endpoints"][0] = "https://u.test/{{platform}}/{{current_version}}"; },
       "unknown placeholder"},
      {"endpoint over http",
       [](auto& a, auto&) { a["updater"]["endpoints"][0] = "http://u.test/{{target}}"; }, "scheme must be https"},
      {"pubkey not base64", [](auto& a, auto&) { a["updater"]["pubkey"] = "not*base64"; }, "not standard base64"},
      {"pubkey of another file", [](auto& a, auto&) { a["updater"]["pubkey"] = "aGVsbG8gd29ybGQK"; },
       "untrusted comment"},
      {"window icon of the wrong size", [](auto& a, auto&) { a["window_icon"] = "icons/32x32.png"; },
       "expected 16x16"},
      {"tray image of the wrong size", [](auto& a, auto&) { a["tray"]["image"] = "icons/16x16.png"; },
       "expected 32x32"},
      {"missing image", [](auto& a, auto&) { a["tray"]["image"] = "icons/none.png"; }, "cannot open file"},
      {"misspelt member", [](auto& a, auto&) { a["windows"][0]["min_widht"] = 1; }, "unknown member"},
      {"min larger than size", [](auto& a, auto&) { a["windows"][0]["min_width"] = 2000; }, "minimum size"},
      {"bad colour", [](auto& a, auto&) { a["windows"][0]["background"] = "#0B0F1"; }, "#RRGGBB"},
      {"unknown setting", [](auto& a, auto&) { a["identifier"] = "${MIRVAK_NOPE}"; }, "unknown setting"},
      {"command granted twice",
       [](auto&, auto& c) { c["commands"].push_back("window.close"); }, "listed twice"},
      {"command without plugin", [](auto&, auto& c) { c["commands"].push_back("close"); }, "plugin.command"},
  };
  // Pristine copies of the loaded JSON. Each case restores them first, so edits never accumulate
  // across cases.
  const auto app = app_;
  const auto cap = capability_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = app;
    capability_ = cap;
    c.edit(app_, capability_);
    const Result r = generate();
    // Every refusal must exit with 1 and name its problem on standard error.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST_F(ConfigGenerator, RefusesRepeatedMembers) {
  // The duplicate key is built in the raw text, because a JSON object would keep only one of the
  // two. The new member goes just before the existing "version".
  std::string text = app_.dump(2);
  text.insert(text.find("\"version\""), "\"version\": \"9.9.9\",\n  ");
  write("app.json", text);
  write("capabilities.json", capability_.dump(2));
  // false keeps the hand-edited files instead of rewriting them from app_.
  const Result r = generate({}, false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("repeated member \"version\""));
}

TEST_F(ConfigGenerator, SettingsCannotBreakOutOfTheirString) {
  // A value with quotes and a line break stays one string in the generated source.
  app_["description"] = "${MIRVAK_WEB_HOST}";
  // Quote, backslash and newline are the characters that could end a C++ string literal or break
  // its line.
  const Result r = generate({"--set", "MIRVAK_WEB_HOST=a\"b\\c\nd"});
  // The host is then invalid for the URLs, which is refused; the escaping is checked on the
  // description alone with a valid host.
  EXPECT_EQ(r.exit_code, 1);
  // Literal URLs leave the description as the only use of the host setting, since the shipped URLs
  // use it too.
  app_["frontend_url"] = "https://web.mirvak.test/";
  app_["windows"][0]["url"] = "https://web.mirvak.test/biller";
  const Result ok = generate({"--set", "MIRVAK_WEB_HOST=a\"b\\c\nd"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("c.description = \"a\\\"b\\\\c\\012d\";"));
}

}  // namespace
