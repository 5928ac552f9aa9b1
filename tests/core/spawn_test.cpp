#include "core/spawn.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "support/recording_opener.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace mirvak::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A PATH whose first entry holds a stub xdg-open that records its arguments and its open
// descriptors; PATH is put back afterwards.
class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    const char* path = ::getenv("PATH");
    env_.set("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    test::write_recording_opener(root_ / "bin", root_ / "opened");
  }

  // The stub's record of its arguments, once it has run: count, then the first argument.
  std::optional<std::string> opened() { return test::wait_for_file(root_ / "opened"); }

  test::TempDir dir_;
  fs::path root_;
  test::ScopedEnv env_;
};

TEST_F(SpawnTest, ProgramInheritsNoDescriptorAndIsReaped) {
  // Descriptors of ours: a store, and one without close-on-exec, as a careless library might
  // leave one.
  auto db = sqlite::Connection::open(root_ / "mirvak.db", sqlite::open_flags::read_write | sqlite::open_flags::create);
  db.exec("CREATE TABLE t (x)");
  const fs::path marker = root_ / "leak-marker";
  const int leaked = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);

  const pid_t pid = spawn_detached("xdg-open", {"/only-argument"});
  ::close(leaked);
  ASSERT_EQ(opened(), "1\n/only-argument");
  const std::string fds = read_file(root_ / "opened.fds");
  EXPECT_THAT(fds, Not(HasSubstr("leak-marker"))) << fds;
  EXPECT_THAT(fds, Not(HasSubstr("mirvak.db"))) << fds;

  // Nobody here waits for it, yet it does not stay behind as a zombie.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (fs::exists(proc) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc)) << read_file(proc / "stat");
}

TEST(Spawn, ProgramsAreNotWaitedForAndAFailureIsAnError) {
  test::TempDir dir;
  const fs::path out = dir.path() / "ran";
  // Each argument reaches the program as it stands: no shell reads it.
  spawn_detached("sh", {"-c", "echo \"$0\" > '" + out.string() + "'", "arg with 'quotes' ; rm -rf x"});
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(out), "arg with 'quotes' ; rm -rf x\n");
  EXPECT_THROW(spawn_detached("/nonexistent/mirvak-opener", {"x"}), Error);
  try {
    spawn_detached("/nonexistent/mirvak-opener", {"x"});
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "cannot start /nonexistent/mirvak-opener: No such file or directory");
  }
}

}  // namespace
}  // namespace mirvak::core
