#include "core/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/error.hpp"

extern char** environ;

namespace mirvak::core {

namespace {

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

}  // namespace

pid_t spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto check = [&](int rc) {
    if (rc != 0) throw Error::from_errno("cannot start " + program, rc);
  };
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

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  check(posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ));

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

}  // namespace mirvak::core
