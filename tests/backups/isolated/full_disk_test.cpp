// A disk that fills up under a backup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backups/backups.hpp"
#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "support/full_disk.hpp"
#include "support/temp_store.hpp"

namespace mirvak::backups::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

using FullDisk = mirvak::test::FullDiskFixture;
using mirvak::test::Tmpfs;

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

}  // namespace
}  // namespace mirvak::backups::test
