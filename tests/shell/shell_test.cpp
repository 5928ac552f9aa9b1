/*
 * Tests core shell pieces: origin_of's normalization of URLs to origins, Payload holding JSON text
 * or raw bytes, Responder answering only once, Builder gathering states, plugins and windows for a
 * backend, and the shapes of menu entries.
 */
#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/command_router.hpp"
#include "shell/headless/headless.hpp"
#include "shell/origin.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

TEST(OriginOf, Table) {
  // Scheme and host are lowercased; default ports, user info, path, query and fragment are
  // dropped; IPv6 hosts keep their brackets; non-network URLs and bad ports give an empty origin.
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://app.mirvak.example/biller", "https://app.mirvak.example"},
      {"https://APP.Mirvak.example:443/x?y#z", "https://app.mirvak.example"},
      {"https://10.0.0.2:8443/", "https://10.0.0.2:8443"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://localhost:80", "http://localhost"},
      {"HTTP://user:pw@host.example:81/p", "http://host.example:81"},
      {"https://[::1]:9000/a", "https://[::1]:9000"},
      {"https://[::1]/a", "https://[::1]"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
      {"no scheme", ""},
      {"https://host:12ab/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Payload, KeepsTextAndParsesJson) {
  // With a repeated key, the original text is kept while json() holds the last value, 2.
  auto p = Payload::from_json_text(R"({"args":{"a":1,"a":2}})");
  EXPECT_FALSE(p.is_bytes());
  EXPECT_EQ(p.json_text(), R"({"args":{"a":1,"a":2}})");  // repeats stay visible in the text
  EXPECT_EQ(p.json()["args"]["a"], 2);
  EXPECT_THROW(Payload::from_json_text("{nope"), core::Error);

  // A byte payload has a null json() value.
  auto b = Payload::from_bytes({0, 255, 7});
  EXPECT_TRUE(b.is_bytes());
  EXPECT_EQ(b.bytes(), (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_TRUE(b.json().is_null());

  EXPECT_EQ(Payload().json_text(), "null");
}

// Copies share one answered state; the first answer wins, later ones are dropped, and key order is
// kept in the reply text.
TEST(Responder, AnswersOnce) {
  std::vector<Reply> got;
  Responder r([&](Reply reply) { got.push_back(reply); });
  Responder copy = r;
  EXPECT_FALSE(r.answered());
  copy.resolve(nlohmann::ordered_json{{"z", 1}, {"a", 2}});
  r.reject("late");
  EXPECT_TRUE(r.answered());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Reply{true, R"({"z":1,"a":2})"}));
}

TEST(Builder, StatesOnePerTypeAndBuildNeedsBackend) {
  Builder b;
  // One state per type: the second int replaces the first but keeps its position, so states[0]
  // holds 2.
  b.manage(std::make_shared<int>(1)).manage(std::make_shared<std::string>("s")).manage(std::make_shared<int>(2));
  ASSERT_EQ(b.spec().states.size(), 2u);
  EXPECT_EQ(*std::static_pointer_cast<int>(b.spec().states[0].second), 2);
  try {
    b.build(AppConfig{});
    FAIL() << "built without a backend";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "no window system backend was given to the builder");
  }
}

// States, windows and plugins given to the builder are all reachable through the built app's
// handle.
TEST(Builder, BackendReceivesTheGathering) {
  auto backend = std::make_shared<headless::Backend>();
  Builder b(backend);
  b.manage(std::make_shared<double>(2.5)).plugin(plugins::process());
  AppConfig cfg;
  cfg.windows.push_back(WindowConfig{.label = "main", .title = "T"});
  auto app = b.build(cfg);
  auto handle = app->handle();
  EXPECT_EQ(*handle->state<double>(), 2.5);
  ASSERT_NE(handle->window("main"), nullptr);
  EXPECT_EQ(handle->plugins().at(0).name, "process");
}

TEST(MenuEntry, Shapes) {
  // A submenu holds an about entry, a separator and an item with an accelerator.
  Menu m{{Submenu{"Mirvak POS", true,
                  {MenuEntry::about("About Mirvak POS"), MenuEntry::separator(),
                   MenuItem{"quit", "Quit", true, "Ctrl+Shift+Q"}}}}};
  ASSERT_EQ(m.items.size(), 1u);
  const auto& sub = m.items[0];
  EXPECT_EQ(sub.kind, MenuEntry::Kind::Submenu);
  EXPECT_EQ(sub.item.label, "Mirvak POS");
  ASSERT_EQ(sub.children.size(), 3u);
  EXPECT_EQ(sub.children[0].kind, MenuEntry::Kind::About);
  EXPECT_EQ(sub.children[0].item.label, "About Mirvak POS");
  EXPECT_EQ(sub.children[1].kind, MenuEntry::Kind::Separator);
  EXPECT_EQ(sub.children[2].item.id, "quit");
  EXPECT_EQ(sub.children[2].item.accelerator, "Ctrl+Shift+Q");
}

}  // namespace
}  // namespace mirvak::shell
