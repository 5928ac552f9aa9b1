/*
 * Tests ResourceTable, which hands out ids for shared resources tied to a webview label. A closed
 * id is never handed out again, closing calls the resource's closed hook once, and lookups of
 * unknown ids or ids of the wrong kind throw with fixed texts. Destroying a window closes only the
 * resources added under its label, and the resources.close command reports success or the table's
 * error as a Reply.
 */
#include <gtest/gtest.h>

#include "shell/headless/headless.hpp"
#include "support/main_config.hpp"

namespace mirvak::shell {
namespace {

// A resource that counts how often its handle went away.
struct Counted final : Resource {
  // Used in the "is not a menu item" error text.
  static constexpr std::string_view kKind = "menu item";
  explicit Counted(int& closes) : closes(closes) {}
  std::string_view kind() const override { return kKind; }
  void closed() override { ++closes; }
  // The counter is owned by the test and outlives the table entries.
  int& closes;
};

TEST(ResourceTable, IdsAreHandedOutOnceAndAClosedIdStaysUnknown) {
  ResourceTable table;
  int closes = 0;
  const ResourceId a = table.add("main", std::make_shared<Counted>(closes));
  const ResourceId b = table.add("main", std::make_shared<ImageResource>(Image{1, 1, {1, 2, 3, 4}}));
  EXPECT_NE(a, b);
  EXPECT_EQ(table.get<ImageResource>(b)->image.rgba.size(), 4u);

  table.close(a);
  EXPECT_EQ(closes, 1);
  EXPECT_THROW(table.find(a), core::Error);
  // A new resource gets a new id, never the closed one.
  const ResourceId c = table.add("main", std::make_shared<Counted>(closes));
  EXPECT_NE(c, a);

  struct Case {
    ResourceId rid;
    std::function<void()> lookup;
    std::string text;
  };
  // Closing twice must not call closed again, so the count stays 1 after these cases.
  const std::vector<Case> cases = {
      {a, [&] { table.close(a); }, "resource " + std::to_string(a) + " not found"},
      {999, [&] { table.get<ImageResource>(999); }, "resource 999 not found"},
      {c, [&] { table.get<ImageResource>(c); }, "resource " + std::to_string(c) + " is not an image"},
      {b, [&] { table.get<Counted>(b); }, "resource " + std::to_string(b) + " is not a menu item"},
  };
  for (const auto& k : cases) {
    try {
      k.lookup();
      ADD_FAILURE() << "no error for " << k.rid;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), k.text);
    }
  }
  EXPECT_EQ(closes, 1);
}

TEST(ResourceTable, AWebViewThatGoesAwayTakesItsResourcesOnly) {
  AppConfig cfg = test::main_config("test.mirvak.pos", "https://app.mirvak.example/biller");
  cfg.frontend_url = "https://app.mirvak.example/";
  // The capability grants resources.close to the main window.
  cfg.capabilities = {Capability{"test", {"main"}, {"resources.close"}}};
  Builder b;
  auto app = headless::build(b, cfg);
  WindowOptions second;
  second.label = "customer-display";
  app->create_window(second);

  int closes = 0;
  const ResourceId mine = app->resources().add("customer-display", std::make_shared<Counted>(closes));
  const ResourceId kept = app->resources().add("main", std::make_shared<Counted>(closes));
  // Pumping delivers the window's destruction, which closes its resources.
  app->window("customer-display")->destroy();
  app->pump();

  EXPECT_EQ(closes, 1);
  EXPECT_THROW(app->resources().find(mine), core::Error);
  EXPECT_NE(app->resources().find(kept), nullptr);

  // A successful close replies with JSON null.
  EXPECT_EQ(app->invoke("resources.close", {{"rid", kept}}), (Reply{true, "null"}));
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(app->invoke("resources.close", {{"rid", kept}}),
            (Reply{false, "resource " + std::to_string(kept) + " not found"}));
  EXPECT_EQ(app->invoke("resources.close"), (Reply{false, "command resources.close missing required key rid"}));
}

}  // namespace
}  // namespace mirvak::shell
