#include "commands/open_path.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "store/db.hpp"

extern char** environ;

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

// Owns the spawn attributes for the length of one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

[[noreturn]] void open_failed(int err) { throw Error::from_errno("open failed", err); }

void check(int rc) {
  if (rc != 0) open_failed(rc);
}

}  // namespace

std::vector<fs::path> open_path_roots() {
  std::vector<fs::path> roots;
  add_root(roots, [] { return store::db_path().parent_path(); });
  add_root(roots, [] { return store::logs_dir(); });
  add_root(roots, [] { return store::backups_dir(); });
  return roots;
}

bool path_within(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

pid_t spawn_detached(const std::string& program, const std::string& argument) {
  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions));
  setup.have_actions = true;
  check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  // Nothing of ours (database, sockets, log files) goes to the child.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));

  check(posix_spawnattr_init(&setup.attr));
  setup.have_attr = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&setup.attr, &none));
  check(posix_spawnattr_setsigdefault(&setup.attr, &all));
  check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::string arg0 = program;
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  check(posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ));

  // The reaper waits for this one child only; when SIGCHLD is ignored the kernel reaps it and
  // waitpid answers ECHILD, which ends the thread as well.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program has started, which is what was asked; it stays a
    // zombie until we exit rather than failing a call whose work is done.
  }
  return pid;
}

void open_path(std::string_view path) {
  // The OS reads a path up to its first NUL: what it would resolve is not what was sent.
  if (path.find('\0') != std::string_view::npos)
    throw Error::from_errno("path not readable", EINVAL);
  const std::string text(path);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(text.c_str(), nullptr), &::free);
  if (!resolved) {
    const int err = errno;
    throw Error::from_errno("path not readable", err);
  }
  const fs::path canonical(resolved.get());

  const auto roots = open_path_roots();
  const bool allowed = std::any_of(roots.begin(), roots.end(),
                                   [&](const fs::path& root) { return path_within(canonical, root); });
  if (!allowed)
    throw Error(fmt::format("open_path rejected — {} is outside the allowed roots", canonical.string()));

  spawn_detached(kOpener, canonical.string());
}

}  // namespace mirvak::commands
