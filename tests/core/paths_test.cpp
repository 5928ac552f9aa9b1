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
  fs::path fallback = tmp / ("mirvak-runtime-" + std::to_string(::geteuid()));
  test::ScopedEnv env;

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
    test::capture_log().clear();
  }
  fs::path folder(const char* name, fs::perms perms) {
    fs::path p = root.path() / name;
    fs::create_directory(p);
    fs::permissions(p, perms);
    return p;
  }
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
  std::vector<Case> cases = {
      {folder("open", kOpen).string(), "open to other users, mode 0755"},
      {folder("group", kPrivate | fs::perms::group_write).string(), "open to other users, mode 0720"},
      {(root.path() / "missing").string(), "No such file or directory"},
      {(root.path() / "link").string(), "a symbolic link"},
      {(root.path() / "file").string(), "not a folder"},
      {"relative/runtime", "not an absolute path"},
  };
  const fs::path foreign = folder("foreign", kPrivate);
  if (::chown(foreign.c_str(), 65534, 65534) == 0) cases.push_back({foreign.string(), "owned by user 65534"});

  for (const auto& c : cases) {
    ::setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    EXPECT_EQ(runtime_dir(), fallback) << c.value;
    EXPECT_EQ(fs::status(fallback).permissions(), kPrivate);
    EXPECT_THAT(warnings(), testing::ElementsAre("mirvak_pos_desktop::shell: XDG_RUNTIME_DIR " + c.value +
                                                 " is not usable (" + c.why + "); using " + fallback.string() +
                                                 " instead"));
    // Said once: the single instance and the tray both ask for the folder.
    EXPECT_EQ(runtime_dir(), fallback);
    EXPECT_THAT(warnings(), IsEmpty()) << c.value;
  }
}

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

}  // namespace
}  // namespace mirvak::core
