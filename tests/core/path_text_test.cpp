/*
 * Tests the text-only path helpers through tables of inputs and expected results: base name,
 * parent folder, extension, normal form, absoluteness and joining. Each loop tags a failed
 * expectation with its input, so a bad row is named in the output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/path_text.hpp"

namespace mirvak::core {
namespace {

TEST(PathText, ComponentsOfAPath) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    // nullopt means no extension: a leading dot (".profile") or a trailing dot ("receipt.") gives
    // none, yet "x/.config.bak" still gives "bak".
    std::optional<std::string> ext;
  };
  // Trailing and doubled slashes are ignored before the last part is taken, so "a//b///" gives "b"
  // and "a"; "" reads as ".", and the root stays "/".
  const Case cases[] = {
      {"/usr/lib/libpng.so", "libpng.so", "/usr/lib", "so"},
      {"/a/b/", "b", "/a", std::nullopt},
      {"a//b///", "b", "a", std::nullopt},
      {"/a", "a", "/", std::nullopt},
      {"//a", "a", "/", std::nullopt},
      {"a", "a", ".", std::nullopt},
      {"/", "/", "/", std::nullopt},
      {"///", "/", "/", std::nullopt},
      {"", ".", ".", std::nullopt},
      {".", ".", ".", std::nullopt},
      {"..", "..", ".", std::nullopt},
      {"a/..", "..", "a", std::nullopt},
      {"/x/.profile", ".profile", "/x", std::nullopt},
      {"x/.config.bak", ".config.bak", "x", "bak"},
      {"archive.tar.gz", "archive.tar.gz", ".", "gz"},
      {"receipt.", "receipt.", ".", std::nullopt},
      {"dir.d/file", "file", "dir.d", std::nullopt},
      {"dir.d/", "dir.d", ".", "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
  }
}

// A suffix is cut only when something is left before it, so "/logs/.log" keeps ".log"; a name
// without the suffix comes back whole.
TEST(PathText, BasenameCutsASuffixThatIsNotTheWholeName) {
  EXPECT_EQ(path_basename("/logs/mirvak-pos.log", ".log"), "mirvak-pos");
  EXPECT_EQ(path_basename("/logs/mirvak-pos.log/", ".log"), "mirvak-pos");
  EXPECT_EQ(path_basename("/logs/.log", ".log"), ".log");
  EXPECT_EQ(path_basename("/logs/a.txt", ".log"), "a.txt");
  EXPECT_EQ(path_basename("/", "/"), "/");
}

TEST(PathText, NormalFormAndAbsoluteness) {
  struct Case {
    const char* path;
    const char* normal;
    bool absolute;
  };
  // ".." pops a component when there is one, is dropped at the root ("/../x" gives "/x"), and is
  // kept on a relative path with nothing to pop ("a/../.." gives "..").
  const Case cases[] = {
      {"/a/./b//c/", "/a/b/c", true},
      {"/a/b/../../..", "/", true},
      {"/../x", "/x", true},
      {"a/b/../c", "a/c", false},
      {"../../a", "../../a", false},
      {"a/../..", "..", false},
      {"a/..", ".", false},
      {"./", ".", false},
      {"", ".", false},
      {"/", "/", true},
      {"//", "/", true},
      {"...", "...", false},
      {"a/.../b", "a/.../b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_normalize(c.path), c.normal) << c.path;
    EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
  }
}

TEST(PathText, JoinStartsOverAtAnAbsolutePartAndSkipsEmptyOnes) {
  struct Case {
    std::vector<std::string> parts;
    const char* joined;
  };
  // An absolute part discards everything before it, empty parts add nothing, and the result is
  // normalized, so {"a", "..", "..", "b"} gives "../b".
  const Case cases[] = {
      {{"/var", "log", "mirvak"}, "/var/log/mirvak"},
      {{"/var/", "/etc", "hosts"}, "/etc/hosts"},
      {{"a", "", "b"}, "a/b"},
      {{"", "b"}, "b"},
      {{"a/", "/"}, "/"},
      {{"a", "..", "..", "b"}, "../b"},
      {{"/data", "../../x"}, "/x"},
      {{}, "."},
      {{"", ""}, "."},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty parts visible in a failure message.
    for (const auto& p : c.parts) shown += "[" + p + "]";
    EXPECT_EQ(path_join(c.parts), c.joined) << shown;
  }
}

}  // namespace
}  // namespace mirvak::core
