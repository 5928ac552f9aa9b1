/*
 * Works out the basename, dirname, extension, normal form and joins of POSIX path text by slicing
 * string_views, without touching the file system. Basename and dirname both begin by stripping
 * trailing slashes with the same helper. The extension is read from basename's result. Join only
 * concatenates and leaves the folding of ".", ".." and repeated slashes to path_normalize.
 */
#include "core/path_text.hpp"

namespace mirvak::core {

namespace {

// Trailing slashes off, but a path of slashes alone stays "/".
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string path_basename(std::string_view path, std::string_view suffix) {
  if (path.empty()) return ".";
  path = without_trailing_slashes(path);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Example: "a.txt" with suffix ".txt" gives "a", but ".txt" with the same suffix stays ".txt"
  // because the name must be longer than the suffix.
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = without_trailing_slashes(path);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Repeated slashes before the last component go too: "/a//b" cuts to "/a/" and strips to "/a";
  // "/b" cuts to "" and so gives "/".
  path = without_trailing_slashes(path.substr(0, slash));
  return path.empty() ? "/" : std::string(path);
}

std::optional<std::string> path_extension(std::string_view path) {
  const std::string name = path_basename(path);
  const auto dot = name.rfind('.');
  // The three rejected cases are no dot, a leading dot (".profile") and a final dot ("a.").
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

std::string path_normalize(std::string_view path) {
  const bool absolute = path_is_absolute(path);
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // With no slash left, the rest is the last part and all of it is consumed.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Relative example: "../a/../.." pushes "..", pushes "a", pops "a", then pushes ".." again,
      // giving "../..". An absolute "/.." drops the ".." and stays at the root.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // "a/.." leaves nothing and gives "."; an absolute path never reaches "." because out already
  // holds "/".
  return out.empty() ? "." : out;
}

std::string path_join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    // Example: {"a", "/b", "c"} restarts at "/b" and normalizes to "/b/c".
    if (path_is_absolute(part) || joined.empty())
      joined = part;
    else
      joined += "/" + part;
  }
  return path_normalize(joined);
}

}  // namespace mirvak::core
