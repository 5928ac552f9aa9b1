/*
 * Tests route_glib_log, which sends GLib's log output into the core::log facade, and
 * glib_log_target, which turns a GLib log domain into a target name. Records are captured through
 * test::capture_log() as "LEVEL target: message" lines. Each test first calls take() to discard
 * whatever was captured before it. The death test installs its own logger, which prints records to
 * standard error so the dying child's output can be matched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "shell/gtk/glib_log.hpp"
#include "support/test_env.hpp"

namespace mirvak::shell::gtk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GlibLog, DomainsBecomeTargets) {
  // A target is the domain in lower case, with each hyphen turned into "::". An empty domain
  // becomes "glib".
  EXPECT_EQ(glib_log_target("Gtk"), "gtk");
  EXPECT_EQ(glib_log_target("WebKit"), "webkit");
  EXPECT_EQ(glib_log_target("GLib-GIO"), "glib::gio");
  EXPECT_EQ(glib_log_target("libayatana-appindicator"), "libayatana::appindicator");
  EXPECT_EQ(glib_log_target(""), "glib");
}

TEST(GlibLog, EveryLevelOfBothLogCallsReachesTheFacade) {
  auto& capture = test::capture_log();
  route_glib_log();
  route_glib_log();  // a second call must not install a second writer (GLib would abort)
  capture.take();

  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* expected;
  };
  // Level mapping: CRITICAL becomes ERROR, WARNING becomes WARN, MESSAGE and INFO both become
  // INFO, and DEBUG stays DEBUG. A null domain gets the "glib" target.
  const Case cases[] = {
      {"Gtk", G_LOG_LEVEL_CRITICAL, "ERROR gtk: m"},
      {"WebKit", G_LOG_LEVEL_WARNING, "WARN webkit: m"},
      {"GLib-GIO", G_LOG_LEVEL_MESSAGE, "INFO glib::gio: m"},
      {"Gdk", G_LOG_LEVEL_INFO, "INFO gdk: m"},
      {nullptr, G_LOG_LEVEL_DEBUG, "DEBUG glib: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The old call goes through GLib's default handler, the structured one straight to the writer.
    g_log(c.domain, c.level, "m");
    EXPECT_THAT(capture.take(), ElementsAre(c.expected));
    // The structured call carries file, line and function fields, yet must produce the same single
    // line.
    g_log_structured_standard(c.domain, c.level, __FILE__, G_STRINGIFY(__LINE__), G_STRFUNC, "m");
    EXPECT_THAT(capture.take(), ElementsAre(c.expected));
  }
}

TEST(GlibLog, ALibrarysOwnCheckArrivesAndTrailingLineBreaksGo) {
  auto& capture = test::capture_log();
  route_glib_log();
  capture.take();
  gtk_widget_show(nullptr);  // GTK's own check fails and says so
  // GTK's failed check arrives as a CRITICAL record, so it is logged at ERROR level under the
  // "gtk" target.
  EXPECT_THAT(capture.take(), ElementsAre("ERROR gtk: gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed"));
  g_log("Gtk", G_LOG_LEVEL_WARNING, "two\nlines\n");
  // The trailing line break is removed; the inner one is kept.
  EXPECT_THAT(capture.take(), ElementsAre("WARN gtk: two\nlines"));
}

TEST(GlibLog, RecordsAboveTheMaximumLevelAreDropped) {
  auto& capture = test::capture_log();
  route_glib_log();
  capture.take();
  // With Warn as the maximum, MESSAGE (INFO) and DEBUG records are dropped. The level is set back
  // to Trace before the check.
  core::log::set_max_level(core::log::LevelFilter::Warn);
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "not wanted");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "not wanted");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "wanted");
  core::log::set_max_level(core::log::LevelFilter::Trace);
  EXPECT_THAT(capture.take(), ElementsAre("WARN gtk: wanted"));
}

// Writes each record to standard error, where the death test reads it.
class StderrRecords : public core::log::Logger {
 public:
  // Enabled for every level and target, so only set_max_level filters records here.
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(core::log::level_name(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
  }
  void flush() override { std::fflush(stderr); }
};

TEST(GlibLogDeath, AFatalErrorIsLoggedBeforeGLibEndsTheProcess) {
  // The threadsafe style runs the child as a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // GLib treats G_LOG_LEVEL_ERROR as fatal and ends the process. The test passes only if the
  // record reached standard error before that.
  EXPECT_DEATH(
      {
        core::log::set_logger(std::make_unique<StderrRecords>());
        core::log::set_max_level(core::log::LevelFilter::Info);
        route_glib_log();
        g_log("Gtk", G_LOG_LEVEL_ERROR, "cannot go on");
      },
      "ERROR gtk: cannot go on");
}

}  // namespace
}  // namespace mirvak::shell::gtk
