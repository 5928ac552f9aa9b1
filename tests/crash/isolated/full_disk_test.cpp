// A disk that fills up under a crash-log append.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "crash/crash_log.hpp"
#include "support/full_disk.hpp"

namespace mirvak::crash::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using FullDisk = mirvak::test::FullDiskFixture;
using mirvak::test::Tmpfs;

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
}  // namespace mirvak::crash::test
