/*
 * Tests the start-up helpers that read the process: detecting the autostart argument, resolving
 * the POS URL from MIRVAK_POS_URL, deriving the allowed POS origins from that URL plus
 * MIRVAK_POS_ORIGINS with a warning per rejected entry, and the text of the fatal start-up
 * messages. The tests set these variables in the test process and unset them afterwards, so later
 * tests see them unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/startup_error.hpp"
#include "core/build_settings.hpp"
#include "support/test_env.hpp"

namespace mirvak::app {
namespace {

// The argument must equal the flag byte for byte, and any position counts, the first one included;
// changed case, an "=1" suffix or a leading space do not match.
TEST(Startup, AutostartArgumentMustMatchExactly) {
  EXPECT_TRUE(launched_from_autostart({"/usr/bin/mirvak-pos-desktop", "--mirvak-autostart"}));
  EXPECT_TRUE(launched_from_autostart({"--mirvak-autostart"}));  // the program path counts too
  EXPECT_FALSE(launched_from_autostart({"/usr/bin/x", "--MIRVAK-AUTOSTART"}));
  EXPECT_FALSE(launched_from_autostart({"/usr/bin/x", "--mirvak-autostart=1"}));
  EXPECT_FALSE(launched_from_autostart({"/usr/bin/x", " --mirvak-autostart"}));
  // With no arguments given, the test program's own command line is checked.
  EXPECT_FALSE(launched_from_autostart());  // this test program was not started that way
}

TEST(Startup, PosUrlIsTrimmedOrBuiltIn) {
  ::setenv("MIRVAK_POS_URL", " \t https://till.example:8443/ \r\n", 1);
  EXPECT_EQ(resolve_pos_url(), "https://till.example:8443/");
  ::setenv("MIRVAK_POS_URL", "   \n", 1);
  EXPECT_EQ(resolve_pos_url(), core::build::pos_url);
  ::setenv("MIRVAK_POS_URL", "https://a.example/\xff", 1);
  EXPECT_EQ(resolve_pos_url(), core::build::pos_url);
  ::unsetenv("MIRVAK_POS_URL");
  EXPECT_EQ(resolve_pos_url(), core::build::pos_url);
  EXPECT_EQ(std::string(core::build::pos_url).rfind("https://", 0), 0u);
}

TEST(Startup, PosOriginsAreThePosUrlsAndTheListedOnes) {
  struct Case {
    const char* pos_url;
    const char* listed;  // none: MIRVAK_POS_ORIGINS unset
    std::vector<std::string> origins;
    std::vector<std::string> warnings;  // parts of the warnings, in order
  };
  const Case cases[] = {
      {"https://till.example:8443/pos/", nullptr, {"https://till.example:8443"}, {}},
      {"HTTPS://Till.Example:443/", "", {"https://till.example"}, {}},
      {"http://127.0.0.1:3000/",
       " https://pos.example.com/ ,http://127.0.0.1:3000, https://pos.example.com/x ,https://u@evil.test",
       {"http://127.0.0.1:3000", "https://pos.example.com"},
       {"`https://pos.example.com/x` is not an origin", "`https://u@evil.test` is not an origin"}},
      {"file:///opt/pos/index.html", "https://pos.example.com",
       {"https://pos.example.com"},
       {"the POS URL file:///opt/pos/index.html has no origin"}},
      {"https://till.example/", "https://a.example/\xff", {"https://till.example"}, {"MIRVAK_POS_ORIGINS is not UTF-8"}},
  };
  for (const auto& c : cases) {
    // An empty list and an unset variable give the same origins.
    if (c.listed)
      ::setenv("MIRVAK_POS_ORIGINS", c.listed, 1);
    else
      ::unsetenv("MIRVAK_POS_ORIGINS");
    test::capture_log().take();
    EXPECT_EQ(pos_origins(c.pos_url), c.origins) << c.pos_url;
    const auto lines = test::capture_log().take();
    // Exactly one log line per expected warning, each a WARN line that contains its fragment in
    // the same order.
    ASSERT_EQ(lines.size(), c.warnings.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("WARN mirvak_pos_desktop: ")) << lines[i];
      EXPECT_NE(lines[i].find(c.warnings[i]), std::string::npos) << lines[i];
    }
  }
  ::unsetenv("MIRVAK_POS_ORIGINS");
}

// Each message puts the reason after "Reason: " followed by a blank line; the store message ends
// with the log path or a placeholder when there is none, and the device ID message ends by naming
// the support address.
TEST(Startup, FatalMessagesCarryReasonAndLogPath) {
  const auto with_log = store_failure_message("migration 1 (x) failed: disk I/O error",
                                              std::filesystem::path("/l/mirvak-pos-2026-01-01.log"));
  EXPECT_NE(with_log.find("Reason: migration 1 (x) failed: disk I/O error\n\n"), std::string::npos);
  EXPECT_TRUE(with_log.ends_with("include the log file at:\n/l/mirvak-pos-2026-01-01.log"));
  EXPECT_TRUE(store_failure_message("r", std::nullopt).ends_with("at:\n(log path unavailable)"));
  EXPECT_EQ(device_id_failure_message("boom"),
            std::string("Mirvak POS can't start because the per-install device ID couldn't be "
                        "generated.\n\nReason: boom\n\nContact support at ") +
                core::build::support_email + ".");
  EXPECT_TRUE(shell_failure_message("no display").starts_with(
      "Mirvak POS couldn't start the desktop window.\n\nReason: no display\n\n"));
}

}  // namespace
}  // namespace mirvak::app
