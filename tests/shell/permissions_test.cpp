#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "shell/permissions.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

using ::testing::HasSubstr;

constexpr const char* kFrontend = "https://app.mirvak.example/";

// The built-in grant, with a known front-end address whatever the build's web host is.
AppConfig built_in() {
  AppConfig cfg = config::make_app_config();
  cfg.frontend_url = kFrontend;
  return cfg;
}

CommandCall call_from(std::string label, std::string url, std::string name) {
  std::string origin = origin_of(url);
  return CommandCall{std::move(name), Payload(), std::move(label), std::move(url), std::move(origin),
                     Responder([](Reply) {})};
}

struct GateCase {
  const char* label;
  const char* url;
  const char* command;
  bool allowed;
};

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, DecidesByWindowOriginAndCommand) {
  static const AppConfig cfg = built_in();
  const GateCase& c = GetParam();
  auto refusal = framework_refusal(cfg, call_from(c.label, c.url, c.command));
  EXPECT_EQ(!refusal.has_value(), c.allowed) << c.label << " " << c.url << " " << c.command;
  if (refusal) EXPECT_THAT(*refusal, HasSubstr(c.command));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Gate,
    ::testing::Values(
        // the application's own pages in the granted windows
        GateCase{"main", "https://app.mirvak.example/biller", "window.set_fullscreen", true},
        GateCase{"customer-display", "https://app.mirvak.example/display?x=1", "window.set_fullscreen", true},
        GateCase{"main", "https://APP.mirvak.example:443/", "window.is_fullscreen", true},
        GateCase{"main", "mirvak://localhost/index.html", "window.set_fullscreen", true},
        GateCase{"main", "https://app.mirvak.example/", "dialog.message", true},
        GateCase{"main", "https://app.mirvak.example/", "app.version", true},
        GateCase{"main", "https://app.mirvak.example/", "event.listen", true},
        // another origin: scheme, port, host, look-alikes, opaque pages
        GateCase{"main", "http://app.mirvak.example/", "window.set_fullscreen", false},
        GateCase{"main", "https://app.mirvak.example:8443/", "window.set_fullscreen", false},
        GateCase{"main", "https://pos.mirvak.example/", "window.set_fullscreen", false},
        GateCase{"main", "https://app.mirvak.example.evil.test/", "window.set_fullscreen", false},
        GateCase{"main", "https://app.mirvak.example@evil.test/", "window.set_fullscreen", false},
        GateCase{"main", "about:blank", "window.set_fullscreen", false},
        GateCase{"main", "data:text/html,<p>x</p>", "window.set_fullscreen", false},
        GateCase{"main", "", "window.set_fullscreen", false},
        // another window label, even for the application's own page
        GateCase{"settings", "https://app.mirvak.example/", "window.set_fullscreen", false},
        GateCase{"", "https://app.mirvak.example/", "window.set_fullscreen", false},
        // commands outside the grant
        GateCase{"main", "https://app.mirvak.example/", "dialog.confirm", false},
        GateCase{"main", "https://app.mirvak.example/", "dialog.open", false},
        GateCase{"main", "https://app.mirvak.example/", "updater.check", false},
        GateCase{"main", "https://app.mirvak.example/", "window-state.save_window_state", false},
        GateCase{"main", "https://app.mirvak.example/", "window.set_title", false},
        GateCase{"main", "https://app.mirvak.example/", "window.set_size", false},
        GateCase{"main", "https://app.mirvak.example/", "Window.set_fullscreen", false},
        GateCase{"main", "https://app.mirvak.example/", "window.set_fullscreen ", false},
        GateCase{"main", "https://app.mirvak.example/", ".", false}));

TEST(GateRules, FrameworkCommandsAreTheDottedNames) {
  EXPECT_TRUE(is_framework_command("window.set_fullscreen"));
  EXPECT_TRUE(is_framework_command("."));
  EXPECT_FALSE(is_framework_command("app_info"));
  EXPECT_FALSE(is_framework_command(""));
}

TEST(GateRules, RefusalNamesCommandWindowAndOrigin) {
  const AppConfig cfg = built_in();
  EXPECT_EQ(framework_refusal(cfg, call_from("main", "https://pos.mirvak.example/till", "window.set_fullscreen")),
            "window.set_fullscreen not allowed on window \"main\", webview \"main\" (origin https://pos.mirvak.example)");
  EXPECT_EQ(framework_refusal(cfg, call_from("main", "about:blank", "app.version")),
            "app.version not allowed on window \"main\", webview \"main\" (origin null)");
}

TEST(GateRules, TheDocumentsOriginMustBeItsAddresss) {
  const AppConfig cfg = built_in();
  auto with_origin = [](std::string url, std::string origin) {
    CommandCall c = call_from("main", std::move(url), "window.set_fullscreen");
    c.origin = std::move(origin);
    return c;
  };
  // A page served with a CSP sandbox at the front end's own address: its origin is opaque.
  EXPECT_EQ(framework_refusal(cfg, with_origin("https://app.mirvak.example/biller", "")),
            "window.set_fullscreen not allowed on window \"main\", webview \"main\" (origin null)");
  // The front end's origin claimed for a page elsewhere, and the other way round.
  EXPECT_TRUE(framework_refusal(cfg, with_origin("https://evil.test/", "https://app.mirvak.example")));
  EXPECT_TRUE(framework_refusal(cfg, with_origin("blob:https://app.mirvak.example/5e1f", "https://app.mirvak.example")));
  EXPECT_TRUE(framework_refusal(cfg, with_origin("mirvak://localhost/index.html", "")));
  // Agreeing ones pass.
  EXPECT_FALSE(framework_refusal(cfg, with_origin("https://app.mirvak.example/biller", "https://app.mirvak.example")));
  EXPECT_FALSE(framework_refusal(cfg, with_origin("mirvak://localhost/index.html", "mirvak://localhost")));
}

TEST(GateRules, NoFrontEndOriginMeansOnlyTheShellsOwnPages) {
  AppConfig cfg = built_in();
  cfg.frontend_url = "not an address";
  EXPECT_FALSE(is_own_origin(cfg, ""));
  EXPECT_FALSE(is_own_origin(cfg, "https://app.mirvak.example"));
  EXPECT_TRUE(is_own_origin(cfg, "mirvak://localhost"));
}

// The gate on the road of a call: framework commands stop there, the program's own go on.
struct Routing : ::testing::Test {
  Builder builder;
  std::vector<CommandCall> seen;
  std::shared_ptr<headless::HeadlessApp> app;

  void SetUp() override {
    builder.command_handler([this](AppHandle&, CommandCall& call) {
      seen.push_back(call);
      if (call.name != "app_info") return false;
      call.responder.resolve(nlohmann::json("own"));
      return true;
    });
    AppConfig cfg = built_in();
    WindowConfig w;
    w.label = "main";
    w.url = "https://pos.mirvak.example/";
    cfg.windows = {w};
    cfg.tray.reset();
    app = headless::build(builder, cfg);
  }
};

TEST_F(Routing, OwnCommandsPassFromAnyPageFrameworkCommandsOnlyFromOwnPages) {
  EXPECT_EQ(app->invoke("app_info", {}, "main", "https://evil.test/"), (Reply{true, "\"own\""}));
  EXPECT_EQ(app->invoke("app_info", {}, "elsewhere", "about:blank"), (Reply{true, "\"own\""}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].window_label, "elsewhere");

  Reply refused = app->invoke("window.set_fullscreen", {{"value", true}}, "main", "https://evil.test/x");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "window.set_fullscreen not allowed on window \"main\", webview \"main\" (origin https://evil.test)");
  EXPECT_FALSE(app->headless_window("main")->is_fullscreen());

  // Granted and from the application's own page: served by the shell, never by the program.
  EXPECT_EQ(app->invoke("app.version", {}, "main", "https://app.mirvak.example/biller"), (Reply{true, "\"1.0.0\""}));
  Reply unknown = app->invoke("nothing.here", {}, "main", "https://app.mirvak.example/biller");
  EXPECT_FALSE(unknown.ok);
  EXPECT_THAT(unknown.text, HasSubstr("nothing.here"));
  EXPECT_EQ(seen.size(), 2u);

  // Names outside every table still get the shell's not-found answer.
  EXPECT_EQ(app->invoke("App_info", {}, "main", "https://app.mirvak.example/"),
            (Reply{false, "Command App_info not found"}));
}

}  // namespace
}  // namespace mirvak::shell
