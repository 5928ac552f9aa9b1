/*
 * Tests the folder helpers: the runtime folder with its checks and private fallback, parsing of
 * the user-dirs file, and the cache, temp and daily log folders. RuntimeEnv builds everything
 * under its own temporary root, points TMPDIR there and keeps XDG_RUNTIME_DIR for restoring, so
 * each test can make folders with chosen modes and read back the warnings logged meanwhile. The
 * fallback is expected as "mirvak-runtime-" plus the effective user id under TMPDIR.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace mirvak::core {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// XDG_RUNTIME_DIR and TMPDIR are the test's own and put back afterwards; the fallback folder
// is made under a private temporary folder, never under the real /tmp.
struct RuntimeEnv : ::testing::Test {
  test::TempDir root;
  fs::path tmp = root.path() / "tmp";
  // The effective uid in the name keeps each user's fallback apart on a shared machine.
  fs::path fallback = tmp / ("mirvak-runtime-" + std::to_string(::geteuid()));
  test::ScopedEnv env;

  // An empty optional unsets the variable, so one loop can try unset and empty values alike.
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  RuntimeEnv() {
    fs::create_directory(tmp);
    env.keep("XDG_RUNTIME_DIR");
    env.set("TMPDIR", tmp);
    // Cleared here so warnings() sees only what this test caused.
    test::capture_log().clear();
  }
  fs::path folder(const char* name, fs::perms perms) {
    fs::path p = root.path() / name;
    fs::create_directory(p);
    fs::permissions(p, perms);
    return p;
  }
  // take_records drains the capture, so each call returns only warnings logged since the previous
  // call; the "said once" check depends on that.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& r : test::capture_log().take_records())
      if (r.level == log::Level::Warn) out.push_back(r.target + ": " + r.message);
    return out;
  }
};

constexpr auto kPrivate = fs::perms::owner_all;
constexpr auto kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;

TEST_F(RuntimeEnv, APrivateRuntimeFolderIsUsedAsItIs) {
  const fs::path dir = folder("runtime", kPrivate);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(runtime_dir(), dir);
  // A usable folder is returned as it is, and the fallback is never created.
  EXPECT_FALSE(fs::exists(fallback));
  EXPECT_THAT(warnings(), IsEmpty());

  // Unset or empty: the fallback, without a word.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    put("XDG_RUNTIME_DIR", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(runtime_dir(), fallback);
    EXPECT_THAT(warnings(), IsEmpty());
  }
}

TEST_F(RuntimeEnv, AnUnusableRuntimeFolderFallsBackToAPrivateOneWithAWarning) {
  const fs::path target = folder("target", kPrivate);
  fs::create_directory_symlink(target, root.path() / "link");
  std::ofstream(root.path() / "file") << "x";
  struct Case {
    std::string value;
    std::string why;
  };
  // Each case pairs a value with the reason expected in the warning; modes print in octal, so
  // owner_all plus group_write shows as 0720.
  std::vector<Case> cases = {
      {folder("open", kOpen).string(), "open to other users, mode 0755"},
      {folder("group", kPrivate | fs::perms::group_write).string(), "open to other users, mode 0720"},
      {(root.path() / "missing").string(), "No such file or directory"},
      {(root.path() / "link").string(), "a symbolic link"},
      {(root.path() / "file").string(), "not a folder"},
      {"relative/runtime", "not an absolute path"},
  };
  const fs::path foreign = folder("foreign", kPrivate);
  // chown to uid 65534 succeeds only with enough privilege, so the foreign-owner case runs only
  // where the change worked.
  if (::chown(foreign.c_str(), 65534, 65534) == 0) cases.push_back({foreign.string(), "owned by user 65534"});

  for (const auto& c : cases) {
    ::setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    EXPECT_EQ(runtime_dir(), fallback) << c.value;
    // The fallback is created with owner-only permissions, 0700.
    EXPECT_EQ(fs::status(fallback).permissions(), kPrivate);
    EXPECT_THAT(warnings(), testing::ElementsAre("mirvak_pos_desktop::shell: XDG_RUNTIME_DIR " + c.value +
                                                 " is not usable (" + c.why + "); using " + fallback.string() +
                                                 " instead"));
    // Said once: the single instance and the tray both ask for the folder.
    EXPECT_EQ(runtime_dir(), fallback);
    EXPECT_THAT(warnings(), IsEmpty()) << c.value;
  }
}

// An existing fallback with an open mode is neither loosened nor used: runtime_dir throws, and
// private_dir_problem reports the same reason until the mode is owner-only again.
TEST_F(RuntimeEnv, AFallbackFolderThatIsNotPrivateIsRefused) {
  ::setenv("XDG_RUNTIME_DIR", folder("open", kOpen).c_str(), 1);
  fs::create_directory(fallback);
  fs::permissions(fallback, kOpen);
  try {
    runtime_dir();
    FAIL() << "an open fallback folder was used";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "runtime folder " + fallback.string() +
                                  " is not a private folder of this user: open to other users, mode 0755");
  }
  EXPECT_THAT(private_dir_problem(fallback), testing::Optional(std::string("open to other users, mode 0755")));
  fs::permissions(fallback, kPrivate);
  EXPECT_EQ(private_dir_problem(fallback), std::nullopt);
}

TEST(UserDirs, TheFileSetsAFolderInEitherOfItsTwoForms) {
  const fs::path home = "/home/cashier";
  struct Case {
    const char* text;
    std::optional<fs::path> downloads;
  };
  // A value must be quoted and be absolute or start with $HOME followed by "/" or the closing
  // quote; a backslash escapes a quote or backslash; a later valid line overrides an earlier one,
  // while an invalid later line leaves the earlier value.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"# written by the desktop\n  XDG_DOWNLOAD_DIR = \"/srv/in box\"", fs::path("/srv/in box")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\\\"\n", home / "My \"Files\\"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
      // Not in the forms the file allows: the line is passed over.
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOADS_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/ok\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", fs::path("/ok")},
      {"", std::nullopt},
  };
  // Only lines for XDG_DOWNLOAD_DIR count, so XDG_DOWNLOADS_DIR and other keys are passed over.
  for (const auto& c : cases) EXPECT_EQ(parse_user_dir(c.text, "DOWNLOAD", home), c.downloads) << c.text;
}

TEST(UserDirs, FoldersTheFileDoesNotSetFallBackToTheHomeFolder) {
  test::PrivateHome home;
  const fs::path h = home.home();
  // No file at all.
  EXPECT_EQ(user_dir(UserDir::Desktop), h / "Desktop");
  EXPECT_EQ(user_dir(UserDir::Music), h);
  {
    // The stream is closed at the end of the block, so the text is on disk before user_dir reads
    // it.
    std::ofstream(home.config() / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\nXDG_DESKTOP_DIR=\"/desk\"\n";
  }
  EXPECT_EQ(user_dir(UserDir::Desktop), fs::path("/desk"));
  EXPECT_EQ(user_dir(UserDir::Music), h / "Tunes");
  EXPECT_EQ(user_dir(UserDir::Videos), h);
  EXPECT_EQ(user_dir(UserDir::PublicShare), h);
  // The key is the part of the variable name between XDG_ and _DIR.
  EXPECT_EQ(user_dir_key(UserDir::PublicShare), "PUBLICSHARE");
}

TEST(Folders, CacheTempAndTheDailyLogFolderFollowTheirVariables) {
  test::PrivateHome home;
  home.unset("XDG_CACHE_HOME");
  EXPECT_EQ(cache_dir(), home.home() / ".cache");
  home.set("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
  EXPECT_EQ(cache_dir(), home.home() / ".cache");
  home.set("XDG_CACHE_HOME", (home.root() / "c").string());
  EXPECT_EQ(cache_dir(), home.root() / "c");

  home.set("TMPDIR", (home.root() / "t").string());
  fs::create_directory(home.root() / "t");
  EXPECT_EQ(temp_dir(), home.root() / "t");
  home.unset("TMPDIR");
  // With TMPDIR unset, the temp folder is /tmp.
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));

  EXPECT_EQ(daily_log_folder(), home.data_home() / "Mirvak" / "logs");
  // daily_log_folder only computes the path; it creates nothing.
  EXPECT_FALSE(fs::exists(home.data_home() / "Mirvak"));
}

}  // namespace
}  // namespace mirvak::core
