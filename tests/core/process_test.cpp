/*
 * Checks that process_arguments gives this program's arguments, the first naming the same file as
 * /proc/self/exe, none holding a NUL byte.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace mirvak::core {
namespace {

namespace fs = std::filesystem;

TEST(ProcessArguments, StartWithThisProgram) {
  const auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
  for (const auto& a : args) EXPECT_EQ(a.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace mirvak::core
