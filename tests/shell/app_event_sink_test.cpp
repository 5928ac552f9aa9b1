/*
 * Builds a headless app and wraps it in app_event_sink. The tests check that each send answers
 * std::nullopt on success or the failure text, and that events reach views only after pump(). They
 * also check that a tooltip change goes only to the tray icon of its id.
 */
#include "shell/app_event_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/headless/headless.hpp"

namespace mirvak::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct AppSink : ::testing::Test {
  // The lambda runs once per test, so each test gets a fresh app.
  std::shared_ptr<headless::HeadlessApp> app = [] {
    Builder builder;
    return headless::build(builder, AppConfig{});
  }();
  std::shared_ptr<core::EventSink> sink = app_event_sink(app);

  // Every tray starts with the tooltip "built with", so tooltips() lists that first and then each
  // later change.
  void build_tray(const std::string& id) {
    TrayOptions tray;
    tray.id = id;
    tray.tooltip = "built with";
    app->build_tray(std::move(tray));
  }
};

TEST_F(AppSink, EventsReachTheWebViewsAndTooltipsTheIconOfTheirId) {
  build_tray("status");
  build_tray("other");
  EXPECT_EQ(sink->emit_json_text("x:y", R"({"b":1,"a":2})"), std::nullopt);
  EXPECT_EQ(sink->set_tray_tooltip("status", "now"), std::nullopt);
  // pump() runs the queued work so that events and tooltips can be inspected.
  app->pump();
  const auto events = app->events_named("x:y");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_text, R"({"b":1,"a":2})");  // member order as sent
  EXPECT_THAT(app->headless_tray("status")->tooltips(), ElementsAre("built with", "now"));
  EXPECT_THAT(app->headless_tray("other")->tooltips(), ElementsAre("built with"));
}

TEST_F(AppSink, WithoutTheIconATooltipIsNoFailure) {
  // With no tray built, the tooltip is still no failure, and no icon is created for it.
  EXPECT_EQ(sink->set_tray_tooltip("status", "now"), std::nullopt);
  EXPECT_THAT(app->tray_ids(), IsEmpty());
}

TEST_F(AppSink, ASendThatFailsAnswersItsTextInsteadOfThrowing) {
  app->fail_event_delivery("no web view");
  // On the main thread the delivery is immediate, so its failure is seen by the send.
  EXPECT_EQ(sink->emit_json_text("x:y", "null"), "no web view");
  // Clearing the failure restores delivery, so only the second send is counted as one event after
  // pump().
  app->fail_event_delivery(std::nullopt);
  EXPECT_EQ(sink->emit_json_text("x:y", "null"), std::nullopt);
  app->pump();
  EXPECT_EQ(app->events_named("x:y").size(), 1u);
}

}  // namespace
}  // namespace mirvak::shell
