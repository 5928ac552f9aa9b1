#pragma once

// File paths as POSIX text: the parts of a path and its normal form, worked out on the text
// alone, never asking the file system (no symbolic link is followed, nothing need exist).
// A path is absolute when it begins with "/"; any run of slashes separates as one.
//
// Uses: the page's path commands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {

// The last component, trailing slashes ignored: "b" for "/a/b/", "/" for "/", "." for "".
// A `suffix` the component ends with is cut off, unless it is the whole component.
std::string path_basename(std::string_view path, std::string_view suffix = {});
// All before the last component, trailing slashes ignored: "/a" for "/a/b/", "/" for "/a",
// "." for "a" and "".
std::string path_dirname(std::string_view path);
// The text after the last dot of the last component, without the dot: "gz" for "a.tar.gz".
// None when that dot is the component's first character (".profile") or last ("a."), or when
// there is no dot.
std::optional<std::string> path_extension(std::string_view path);
bool path_is_absolute(std::string_view path);
// Empty and "." components dropped, ".." taking away the component before it (at the root
// it stays at the root; a relative path keeps its leading ".."s), one slash between components,
// no trailing slash. "." when nothing is left of a relative path.
std::string path_normalize(std::string_view path);
// The parts one after the other, an absolute part starting over from itself, empty parts
// skipped; then normalized. "." for no parts.
std::string path_join(const std::vector<std::string>& parts);

}  // namespace mirvak::core
