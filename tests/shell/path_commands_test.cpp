/*
 * Tests the shell's path commands through a headless app built from the built-in configuration,
 * with a PrivateHome held by the fixture. Each test invokes a command by name with JSON arguments
 * and compares the returned Reply, an ok flag plus text, against an expected one. The cases cover
 * pure string work on paths, resolving against the current working folder, refusing wrongly shaped
 * arguments, and mapping named folders from XDG variables and a user-dirs file. The known-folder
 * tests set their variables and files through the private home before calling the command, because
 * resolution reads them at call time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

namespace fs = std::filesystem;
using headless::HeadlessApp;
using nlohmann::json;

// The built-in configuration and grant, under a private home with a temporary folder of its own.
struct PathCommands : ::testing::Test {
  // Declared before app, so app is destroyed first and never outlives the private home it was
  // built under.
  test::PrivateHome home;
  std::shared_ptr<HeadlessApp> app;

  PathCommands() {
    Builder b;
    // Built per test, after home exists, so the app sees the private environment from its first
    // call.
    app = headless::build(b, config::make_app_config());
  }
  // Passes only the name and arguments, leaving window and address to invoke's defaults.
  Reply call(const std::string& name, const json& args) { return app->invoke(name, args); }
  // Wraps the string in its JSON encoding, so quotes and escapes match the command's output; for
  // example, text("/tmp") gives Reply{true, "\"/tmp\""}.
  static Reply text(const std::string& s) { return Reply{true, json(s).dump()}; }
};

TEST_F(PathCommands, TextCommandsAnswerThePathsParts) {
  struct Case {
    const char* name;
    json args;
    // JSON text, so strings carry their quotes while null, true and false stay bare.
    const char* reply;  // JSON text
  };
  // basename drops a trailing slash before cutting the ext suffix, and "" gives ".". dirname drops
  // "//" before taking the parent, giving "/srv". extname returns only the last suffix without its
  // dot, and null for a dotfile. normalize drops ".." above the root ("/c") but keeps a leading
  // one in a relative path. join skips empty parts, and an absolute part restarts the path.
  const Case cases[] = {
      {"path.basename", {{"path", "/srv/receipts/0042.pdf"}}, R"("0042.pdf")"},
      {"path.basename", {{"path", "/srv/receipts/0042.pdf/"}, {"ext", ".pdf"}}, R"("0042")"},
      {"path.basename", {{"path", ""}}, R"(".")"},
      {"path.dirname", {{"path", "/srv/receipts//"}}, R"("/srv")"},
      {"path.dirname", {{"path", "receipts"}}, R"(".")"},
      {"path.extname", {{"path", "backup.tar.gz"}}, R"("gz")"},
      {"path.extname", {{"path", "/home/u/.profile"}}, "null"},
      {"path.is_absolute", {{"path", "/"}}, "true"},
      {"path.is_absolute", {{"path", "./a"}}, "false"},
      {"path.normalize", {{"path", "/a/./b/../../../c/"}}, R"("/c")"},
      {"path.normalize", {{"path", "../a/.."}}, R"("..")"},
      {"path.join", {{"paths", {"/data", "", "logs", "../backups"}}}, R"("/data/backups")"},
      {"path.join", {{"paths", {"/data", "/etc", "hosts"}}}, R"("/etc/hosts")"},
      {"path.join", {{"paths", json::array()}}, R"(".")"},
      {"path.resolve", {{"paths", {"/x/y", "..", "z"}}}, R"("/x/z")"},
  };
  // The streamed name and arguments identify which case failed.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), (Reply{true, c.reply})) << c.name << " " << c.args;
}

TEST_F(PathCommands, ResolveTakesARelativePathFromTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // Relative parts start from the working folder, so "a", "./b/", "../c" gives root/a/c, and an
  // empty list gives the folder itself.
  fs::current_path(home.root());
  const Reply reply = call("path.resolve", {{"paths", {"a", "./b/", "../c"}}});
  const Reply none = call("path.resolve", {{"paths", json::array()}});
  // Restored before the checks run, so later tests start from the previous folder.
  fs::current_path(before);
  EXPECT_EQ(reply, text((home.root() / "a" / "c").string()));
  EXPECT_EQ(none, text(home.root().string()));
}

TEST_F(PathCommands, ArgumentsOfTheWrongShapeAreRefused) {
  struct Case {
    const char* name;
    json args;
    const char* reply;
  };
  // The last case shows that names match case-sensitively: "Downloads" is refused while
  // "downloads" resolves below. The refusal lists every accepted name.
  const Case cases[] = {
      {"path.basename", json::object(), "command path.basename missing required key path"},
      {"path.basename", {{"path", "a"}, {"ext", 1}}, "invalid args `ext` for command `path.basename`: expected a string"},
      {"path.join", {{"paths", "/a"}}, "invalid args `paths` for command `path.join`: expected a sequence"},
      {"path.join", {{"paths", {"a", 2}}}, "invalid args `paths` for command `path.join`: expected a string"},
      {"path.resolve", {{"path", "a"}}, "command path.resolve missing required key paths"},
      {"path.resolve_directory", {{"path", "a"}}, "command path.resolve_directory missing required key directory"},
      {"path.resolve_directory", {{"directory", 3}},
       "invalid args `directory` for command `path.resolve_directory`: expected a string"},
      {"path.resolve_directory", {{"directory", "Downloads"}},
       "invalid args `directory` for command `path.resolve_directory`: expected one of `home`, `desktop`, "
       "`documents`, `downloads`, `music`, `pictures`, `videos`, `public`, `templates`, `temp`, `config`, `data`, "
       "`cache`, `runtime`, `app_config`, `app_data`, `app_cache`, `app_log`"},
  };
  // Refusals carry plain message text, not JSON.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), (Reply{false, c.reply})) << c.name << " " << c.args;
}

TEST_F(PathCommands, EveryKnownFolderResolvesUnderThePrivateHome) {
  // "temp" follows TMPDIR, which points at a folder made for this test.
  const fs::path h = home.home(), tmp = home.root() / "tmp";
  fs::create_directory(tmp);
  home.set("TMPDIR", tmp.string());
  // Some user folders set, one of them outside the home folder; the others fall back.
  std::ofstream(home.config() / "user-dirs.dirs")
      << "# user-dirs\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_MUSIC_DIR=\"$HOME/\"\nXDG_PICTURES_DIR=\"/srv/photos\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
         "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
  // The app_config, app_data and app_cache cases append this identifier to their base folder.
  const std::string id = app->config().identifier;
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* directory;
    fs::path path;
  };
  // documents comes from the file's "$HOME/Docs"; music's "$HOME/" is the home itself; pictures
  // keeps its absolute path outside home; desktop is missing from the file and falls back to
  // h/Desktop. app_log uses a fixed folder name under data_home rather than the identifier.
  const Case cases[] = {
      {"home", h},
      {"desktop", h / "Desktop"},
      {"documents", h / "Docs"},
      {"downloads", h / "Downloads"},
      {"music", h},
      {"pictures", "/srv/photos"},
      {"videos", h / "Videos"},
      {"public", h / "Public"},
      {"templates", h / "Templates"},
      {"temp", tmp},
      {"config", home.config()},
      {"data", home.data_home()},
      {"cache", home.cache()},
      {"runtime", home.runtime()},
      {"app_config", home.config() / id},
      {"app_data", home.data_home() / id},
      {"app_cache", home.cache() / id},
      {"app_log", home.data_home() / "Mirvak" / "logs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("path.resolve_directory", {{"directory", c.directory}}), text(c.path.string())) << c.directory;
    // The optional path is normalized before it is appended, so "x/../receipt.pdf" becomes
    // base/receipt.pdf.
    EXPECT_EQ(call("path.resolve_directory", {{"directory", c.directory}, {"path", "x/../receipt.pdf"}}),
              text((c.path / "receipt.pdf").string()))
        << c.directory;
  }
  // Only names: nothing was made.
  EXPECT_FALSE(fs::exists(home.data_home() / id));
  EXPECT_FALSE(fs::exists(h / "Docs"));
}

TEST_F(PathCommands, UserFoldersFallBackWithoutTheFileAndXdgFoldersWithoutTheirVariables) {
  const fs::path h = home.home();
  home.unset("XDG_CONFIG_HOME");
  home.set("XDG_DATA_HOME", "not/absolute");
  home.unset("XDG_CACHE_HOME");
  const std::string id = app->config().identifier;
  // No user-dirs file is written here, so desktop falls back to h/Desktop but downloads to h
  // itself. The relative XDG_DATA_HOME is treated like an unset one.
  const std::pair<const char*, fs::path> cases[] = {
      {"desktop", h / "Desktop"},        {"downloads", h},
      {"config", h / ".config"},         {"data", h / ".local/share"},
      {"cache", h / ".cache"},           {"app_config", h / ".config" / id},
      {"app_log", h / ".local/share/Mirvak/logs"},
  };
  for (const auto& [directory, path] : cases)
    EXPECT_EQ(call("path.resolve_directory", {{"directory", directory}}), text(path.string())) << directory;
}

}  // namespace
}  // namespace mirvak::shell
