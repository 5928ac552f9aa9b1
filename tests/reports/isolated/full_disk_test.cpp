// A disk that fills up under a backup or a crash-log append: a small tmpfs mounted over the
// folder, in the private mount namespace this program runs in.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "reports/backups.hpp"
#include "reports/crash_log.hpp"
#include "store/db.hpp"
#include "support/private_home.hpp"
#include "support/temp_store.hpp"

namespace mirvak::reports::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// True when this process does not share its mount namespace with the one that started it, so
// that a mount here leaves the machine alone.
bool private_mount_namespace() {
  struct stat own {}, parent {};
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  return ::stat("/proc/self/ns/mnt", &own) == 0 && ::stat(parent_ns.c_str(), &parent) == 0 &&
         own.st_ino != parent.st_ino;
}

// A tmpfs of `size` over `at` for the object's life.
class Tmpfs {
 public:
  Tmpfs(const fs::path& at, const std::string& size) : at_(at) {
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      throw std::runtime_error("mount tmpfs on " + at.string() + ": " + std::strerror(errno));
  }
  ~Tmpfs() { ::umount2(at_.c_str(), MNT_DETACH); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

 private:
  fs::path at_;
};

struct FullDisk : ::testing::Test {
  mirvak::test::PrivateHome home;

  void SetUp() override {
    for (const char* v : {"MIRVAK_SENTRY_DSN", "MIRVAK_CRASH_URL", "MIRVAK_CRASH_TOKEN"}) home.unset(v);
    ASSERT_TRUE(private_mount_namespace()) << "run this program in a mount namespace of its own (unshare -m)";
  }
};

TEST_F(FullDisk, ABackupThatRunsOutOfRoomLeavesNoFileBehind) {
  mirvak::test::TempStore live;
  live.db()->lock()->exec("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(1048576));");
  const fs::path dir = store::backups_dir();
  Tmpfs disk(dir, "256k");

  try {
    create_backup(live.db(), "manual");
    ADD_FAILURE() << "a 1 MiB store fitted on a 256 KiB disk";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.chain_text(), StartsWith("SQLite backup copy failed: ")) << e.chain_text();
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(list_backups().empty());

  // With room again, the next backup is whole and listed.
  live.db()->lock()->exec("DROP TABLE filler; VACUUM;");
  const auto made = create_backup(live.db(), "manual");
  const auto listed = list_backups();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].filename, made.filename);
  auto copy = core::sqlite::Connection::open(made.path, core::sqlite::open_flags::read_only);
  auto check = copy.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.row().text(0), "ok");
}

TEST_F(FullDisk, AnEntryCutShortHidesNoEntryWrittenAfterIt) {
  crash_clear();
  const fs::path dir = crash_dir();
  Tmpfs disk(dir, "16k");
  // One page of room left.
  const fs::path filler = dir / "filler";
  std::ofstream(filler, std::ios::binary) << std::string(12288, 'f');

  CrashEntry big = identified_crash_entry({"1.0.0", "linux", "x86_64", "device-1"}, "renderer_error",
                                          std::string(10000, 'x'), core::now());
  try {
    append_crash(big);
    ADD_FAILURE() << "a 10 kB entry fitted in 4 kB";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.chain_text(), StartsWith("write crash entry failed: ")) << e.chain_text();
  }

  fs::remove(filler);
  CrashEntry later = identified_crash_entry({"1.0.0", "linux", "x86_64", "device-1"}, "renderer_error",
                                            "printer offline", core::now());
  append_crash(later);
  const auto listed = crash_list(50);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].message, "printer offline");
  std::ifstream in(dir / "crashes.jsonl", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, to_json(later).dump() + "\n");
}

}  // namespace
}  // namespace mirvak::reports::test
