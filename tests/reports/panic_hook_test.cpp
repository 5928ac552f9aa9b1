/*
 * Tests describe_panic on each kind of payload. It also checks, in a child process, that an
 * escaping exception leaves exactly one crash entry with version, platform, device, stack and, for
 * located errors, a source. After the entry is written the earlier handler runs and the process
 * ends on SIGABRT.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "reports/panic_hook.hpp"
#include "report_fixture.hpp"
#include "support/child_process.hpp"

namespace mirvak::reports::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(DescribePanic, PayloadForms) {
  // The location must point into this file, where the core::Error was constructed. The description
  // is "panicked at", then the location, a colon, a newline and the message.
  const auto located = describe_panic(std::make_exception_ptr(core::Error("disk gone")));
  EXPECT_EQ(located.message, "disk gone");
  EXPECT_THAT(located.location, MatchesRegex(".*panic_hook_test\\.cpp:[0-9]+:[0-9]+"));
  EXPECT_EQ(located.description, "panicked at " + located.location + ":\ndisk gone");

  EXPECT_EQ(describe_panic(std::make_exception_ptr(std::string("text"))).message, "text");
  // A payload that is neither a core::Error nor a string gets the fixed message, and text_payload
  // is false.
  const auto other = describe_panic(std::make_exception_ptr(42));
  EXPECT_EQ(other.message, "panic with non-string payload");
  EXPECT_FALSE(other.text_payload);
  // An empty exception_ptr is described the same way as a non-text payload.
  EXPECT_EQ(describe_panic(nullptr).message, "panic with non-string payload");
}

using PanicHook = ReportFixture;

TEST_F(PanicHook, AnEscapingExceptionIsRecordedThenTheEarlierHandlerRuns) {
  const struct {
    const char* mode;
    const char* message;
    bool located;
  } cases[] = {{"error", "printer queue corrupted", true}, {"int", "panic with non-string payload", false}};
  for (const auto& c : cases) {
    // Clearing first means the single entry counted below comes from this case's child alone.
    crash_clear();
    const fs::path marker = home.root() / (std::string("marker-") + c.mode);
    // MIRVAK_DATA_DIR points the child at the fixture's data folder, so crash_list reads the log
    // the child wrote.
    mirvak::test::ChildProcess child(MIRVAK_PANIC_CHILD, {c.mode, marker.string()},
                                     {{"MIRVAK_DATA_DIR", home.data_dir().string()}});
    child.wait();
    // The child must end on SIGABRT; the marker line checks that the earlier handler ran too.
    EXPECT_EQ(child.term_signal(), SIGABRT) << c.mode;
    std::string text;
    std::getline(std::ifstream(marker), text);
    EXPECT_EQ(text, "earlier handler ran") << c.mode;

    const auto entries = crash_list(50);
    ASSERT_EQ(entries.size(), 1u) << c.mode;
    const auto& e = entries[0];
    EXPECT_EQ(e.kind, kNativePanicKind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.app_version, "0.1.0");
    EXPECT_EQ(e.platform, "linux");
    EXPECT_EQ(e.device_id, "device-under-test");
    EXPECT_EQ(e.repeated, 1u);
    ASSERT_TRUE(e.stack) << c.mode;
    EXPECT_FALSE(e.stack->empty());
    // Only the error payload carries a source location; the int payload leaves source empty.
    if (c.located) {
      ASSERT_TRUE(e.source);
      EXPECT_THAT(*e.source, MatchesRegex(".*panic_child\\.cpp:[0-9]+:[0-9]+"));
    } else {
      EXPECT_FALSE(e.source);
    }
  }
}

}  // namespace
}  // namespace mirvak::reports::test
