#include "commands/open_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "core/spawn.hpp"
#include "store/db.hpp"

namespace mirvak::commands {

namespace fs = std::filesystem;
using core::Error;

namespace {

// The desktop's "show this file or folder" program.
constexpr const char* kOpener = "xdg-open";

// A root resolver's path made canonical; none when either step fails.
template <typename Resolve>
void add_root(std::vector<fs::path>& roots, Resolve resolve) {
  try {
    fs::path dir = resolve();
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    if (!ec) roots.push_back(std::move(canonical));
  } catch (const std::exception&) {
    // Left out: an unresolvable root admits nothing.
  }
}

}  // namespace

std::vector<fs::path> open_path_roots() {
  std::vector<fs::path> roots;
  add_root(roots, [] { return store::db_path().parent_path(); });
  add_root(roots, [] { return store::logs_dir(); });
  add_root(roots, [] { return store::backups_dir(); });
  return roots;
}

void open_path(std::string_view path) {
  const fs::path canonical = core::resolve_within(path, &open_path_roots, "open_path");

  try {
    core::spawn_detached(kOpener, {canonical.string()});
  } catch (const Error& e) {
    // The command's own wording in front of the OS's reason.
    throw Error::with_cause("open failed", e.chain().back());
  }
}

}  // namespace mirvak::commands
