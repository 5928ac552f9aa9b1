/*
 * Runs the single-instance helper as separate child processes inside a private runtime directory.
 * Each child is told, by environment variables, which file to create when it is ready and which
 * file to write a hand-over message to. The tests wait for the ready files, let a second launch
 * finish, then decode the first copy's output with decode_instance_message. They check that
 * arguments and the working directory are handed over intact, and that a socket left behind by a
 * killed copy is taken over.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/home_environment.hpp"
#include "support/scoped_env.hpp"

namespace mirvak::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The single-instance helper, told where to say it is ready and where to write a hand-over.
class Child : public test::ChildProcess {
 public:
  // MIRVAK_SI_READY names the file the helper creates when ready; MIRVAK_SI_OUT names the file for
  // the received message.
  Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& ready, const fs::path& out)
      : ChildProcess(MIRVAK_SI_HELPER, args, {{"MIRVAK_SI_READY", ready}, {"MIRVAK_SI_OUT", out}}, cwd) {}
};

// Checks every 10 ms until the file exists, returning false once the timeout (20 s by default)
// runs out.
bool wait_file(const fs::path& p, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

InstanceMessage read_message(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode_instance_message(data);
}

struct SingleInstanceProcess : ::testing::Test {
  test::TempDir work;
  fs::path cwd = work.path() / "cwd with space";
  test::ScopedEnv env;
  SingleInstanceProcess() {
    fs::create_directories(cwd);
    fs::create_directories(work.path() / "runtime");
    fs::permissions(work.path() / "runtime", fs::perms::owner_all);
    // The runtime directory is fresh and owner-only, so the instance socket is created here; the
    // next test finds test.mirvak.single.sock in it.
    env.set("XDG_RUNTIME_DIR", work.path() / "runtime");
  }
  fs::path file(const std::string& name) { return work.path() / name; }
};

TEST_F(SingleInstanceProcess, SecondLaunchIsHandedToTheFirst) {
  Child first({}, work.path(), file("a.ready"), file("a.out"));
  ASSERT_TRUE(wait_file(file("a.ready")));

  // The arguments include a space, an empty string and bytes that are not valid UTF-8, to show
  // each one arrives unchanged.
  const std::vector<std::string> args = {"--mirvak-autostart", "with space", "", "\xff\x01 raw"};
  Child second(args, cwd, file("b.ready"), file("b.out"));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(fs::exists(file("b.ready")));  // it never got as far as a setup hook

  EXPECT_EQ(first.wait(), 0);  // the helper ends after its callback
  auto m = read_message(file("a.out"));
  // The message holds one entry ahead of the passed arguments, which follow in order.
  ASSERT_EQ(m.args.size(), args.size() + 1);
  EXPECT_EQ(std::vector<std::string>(m.args.begin() + 1, m.args.end()), args);
  // Compared with the canonical path of the directory the second copy started in.
  EXPECT_EQ(fs::path(m.cwd), fs::canonical(cwd));
}

TEST_F(SingleInstanceProcess, KilledFirstCopyIsReplaced) {
  {
    Child dead({}, work.path(), file("a.ready"), file("a.out"));
    ASSERT_TRUE(wait_file(file("a.ready")));
    // A SIGKILL leaves the socket file behind, which the next line confirms.
    dead.kill9();
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(work.path() / "runtime" / "test.mirvak.single.sock")));

  Child next({}, work.path(), file("c.ready"), file("c.out"));
  ASSERT_TRUE(wait_file(file("c.ready"))) << "the stale socket was not taken over";

  Child later({"again"}, cwd, file("d.ready"), file("d.out"));
  EXPECT_EQ(later.wait(), 0);
  EXPECT_EQ(next.wait(), 0);
  auto m = read_message(file("c.out"));
  ASSERT_EQ(m.args.size(), 2u);
  EXPECT_EQ(m.args[1], "again");
}

}  // namespace
}  // namespace mirvak::shell
