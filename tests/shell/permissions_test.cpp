/*
 * Tests the two gates on a command call. framework_refusal handles dotted framework commands and
 * allows only granted names from the front end's or the shell's own origin, in a granted window.
 * OwnCommandGate handles the program's own undotted commands, allowed from listed further origins
 * and those own pages in any window. Both derive the origin from the call's URL, compare it with
 * the origin the call carries, and refuse opaque or disagreeing ones. The Routing fixture runs
 * calls through a headless app to show which layer answers and that refused origins are logged
 * once each.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "shell/origin.hpp"
#include "shell/permissions.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixed so the expectations do not depend on the build's configured web host.
constexpr const char* kFrontend = "https://app.mirvak.example/";

// The built-in grant, with a known front-end address whatever the build's web host is.
AppConfig built_in() {
  AppConfig cfg = config::make_app_config();
  cfg.frontend_url = kFrontend;
  return cfg;
}

// Derives the origin from the URL with origin_of, so calls agree unless a test overwrites it. The
// responder discards its reply.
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

// No refusal means allowed; any refusal must name the command.
TEST_P(Gate, DecidesByWindowOriginAndCommand) {
  // Static, so it is built once for every parameter.
  static const AppConfig cfg = built_in();
  const GateCase& c = GetParam();
  auto refusal = framework_refusal(cfg, call_from(c.label, c.url, c.command));
  EXPECT_EQ(!refusal.has_value(), c.allowed) << c.label << " " << c.url << " " << c.command;
  if (refusal) {
    EXPECT_THAT(*refusal, HasSubstr(c.command));
  }
}

// Host and scheme compare without regard to case, and the default port 443 is dropped. The shell's
// own scheme page counts as own. Only the main and customer-display labels are granted. Command
// names must match exactly, so a capital letter or a trailing space is refused, and "." is a
// framework name that no grant contains.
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

// The rule is the presence of a dot: "." qualifies, while "app_info" and "" do not.
TEST(GateRules, FrameworkCommandsAreTheDottedNames) {
  EXPECT_TRUE(is_framework_command("window.set_fullscreen"));
  EXPECT_TRUE(is_framework_command("."));
  EXPECT_FALSE(is_framework_command("app_info"));
  EXPECT_FALSE(is_framework_command(""));
}

// The label fills both the window and the webview fields. An opaque document such as about:blank
// is reported as origin null.
TEST(GateRules, RefusalNamesCommandWindowAndOrigin) {
  const AppConfig cfg = built_in();
  EXPECT_EQ(framework_refusal(cfg, call_from("main", "https://pos.mirvak.example/till", "window.set_fullscreen")),
            "window.set_fullscreen not allowed on window \"main\", webview \"main\" (origin https://pos.mirvak.example)");
  EXPECT_EQ(framework_refusal(cfg, call_from("main", "about:blank", "app.version")),
            "app.version not allowed on window \"main\", webview \"main\" (origin null)");
}

// The carried origin must be the URL's own origin. An empty origin at the front end's address is
// refused as null, and a blob URL carrying the front end's origin is refused too.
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
  // An empty origin is refused even at the shell's own page.
  EXPECT_TRUE(framework_refusal(cfg, with_origin("mirvak://localhost/index.html", "")));
  // Agreeing ones pass.
  EXPECT_FALSE(framework_refusal(cfg, with_origin("https://app.mirvak.example/biller", "https://app.mirvak.example")));
  EXPECT_FALSE(framework_refusal(cfg, with_origin("mirvak://localhost/index.html", "mirvak://localhost")));
}

// Without a parsable front-end address, only the shell's own scheme origin passes, and an empty
// origin never does.
TEST(GateRules, NoFrontEndOriginMeansOnlyTheShellsOwnPages) {
  AppConfig cfg = built_in();
  cfg.frontend_url = "not an address";
  EXPECT_FALSE(is_own_origin(cfg, ""));
  EXPECT_FALSE(is_own_origin(cfg, "https://app.mirvak.example"));
  EXPECT_TRUE(is_own_origin(cfg, "mirvak://localhost"));
}

// ---------------------------------------------------------------- the program's own commands

constexpr const char* kPos = "https://pos.mirvak.example";

struct OwnCase {
  const char* url;
  bool allowed;
};

// Prints only the URL, so failing parameters are easy to read.
void PrintTo(const OwnCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class OwnGate : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnGate, OnlyThePosTheFrontEndAndTheShellsPagesPass) {
  static const AppConfig cfg = built_in();
  // One entry has a trailing slash and the other uppercase with a port; both must be normalized to
  // match calls.
  static const OwnCommandGate gate({std::string(kPos) + "/", "HTTP://Till.Example:8080"});
  const OwnCase& c = GetParam();
  // The answer must not depend on the label; "settings" is not even a granted window.
  for (const char* label : {"main", "customer-display", "settings"}) {
    auto refusal = gate.refusal(cfg, call_from(label, c.url, "outbox_enqueue"));
    EXPECT_EQ(!refusal.has_value(), c.allowed) << label << " " << c.url;
    if (refusal) {
      // The refusal names the URL's origin, or null when origin_of finds none.
      EXPECT_EQ(*refusal, "command outbox_enqueue is not allowed for " +
                              (origin_of(c.url).empty() ? std::string("null") : origin_of(c.url)));
    }
  }
}

// ":0443" equals the default port. till.example matches only with its port 8080. A POS address in
// the query string, a blob wrapping the POS origin, and a file URL are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnGate,
    ::testing::Values(
        // the POS address's origin, normalized: case, default port, any path
        OwnCase{"https://pos.mirvak.example/till?x=1#y", true},
        OwnCase{"HTTPS://POS.Mirvak.Example:443/", true},
        OwnCase{"https://pos.mirvak.example:0443/", true},
        // a deployment's further origin, given in another case
        OwnCase{"http://till.example:8080/redirected", true},
        // the front end's, and the shell's own pages
        OwnCase{"https://app.mirvak.example/biller", true},
        OwnCase{"mirvak://localhost/index.html", true},
        // anything else: another scheme, port or host, look-alikes, opaque documents
        OwnCase{"http://pos.mirvak.example/", false},
        OwnCase{"https://pos.mirvak.example:8443/", false},
        OwnCase{"http://till.example/", false},
        OwnCase{"https://login.provider.test/authorize", false},
        OwnCase{"https://pos.mirvak.example.evil.test/", false},
        OwnCase{"https://pos.mirvak.example@evil.test/", false},
        OwnCase{"https://evil.test/?https://pos.mirvak.example", false},
        OwnCase{"about:blank", false},
        OwnCase{"data:text/html,<p>x</p>", false},
        OwnCase{"blob:https://pos.mirvak.example/5e1f", false},
        OwnCase{"file:///home/till/pos.html", false},
        OwnCase{"", false}));

TEST(OwnGateRules, TheDocumentsOriginMustBeItsAddresss) {
  const AppConfig cfg = built_in();
  const OwnCommandGate gate({kPos});
  auto with_origin = [](std::string url, std::string origin) {
    CommandCall c = call_from("main", std::move(url), "backup_restore");
    c.origin = std::move(origin);
    return c;
  };
  // A POS page served with a CSP sandbox has an opaque origin at the POS address.
  EXPECT_EQ(gate.refusal(cfg, with_origin("https://pos.mirvak.example/till", "")),
            "command backup_restore is not allowed for null");
  // The message names the origin the call carried, not the URL's host.
  EXPECT_EQ(gate.refusal(cfg, with_origin("https://evil.test/", kPos)),
            "command backup_restore is not allowed for https://pos.mirvak.example");
  EXPECT_FALSE(gate.refusal(cfg, with_origin("https://pos.mirvak.example/till", kPos)));
}

// With no listed origins, only the front end and the shell's pages pass. origins() keeps only
// normalized origins: the path is dropped, entries with no origin vanish, and a case-only
// duplicate collapses into one.
TEST(OwnGateRules, WithoutOriginsOnlyTheApplicationsOwnPagesPass) {
  const AppConfig cfg = built_in();
  const OwnCommandGate gate;
  EXPECT_TRUE(gate.origins().empty());
  EXPECT_FALSE(gate.refusal(cfg, call_from("main", "https://app.mirvak.example/", "app_info")));
  EXPECT_FALSE(gate.refusal(cfg, call_from("main", "mirvak://localhost/", "app_info")));
  EXPECT_TRUE(gate.refusal(cfg, call_from("main", "https://pos.mirvak.example/", "app_info")));
  // Addresses without an origin name none, and repeats collapse.
  const OwnCommandGate listed({"https://pos.mirvak.example/till", "about:blank", "", "https://POS.mirvak.example"});
  EXPECT_EQ(listed.origins(), std::vector<std::string>{kPos});
}

// first_refusal is true the first time an origin is seen. Copies share that record, while a newly
// built gate starts empty.
TEST(OwnGateRules, CopiesShareWhichOriginsWereRefusedBefore) {
  const OwnCommandGate gate({kPos});
  const OwnCommandGate copy = gate;
  EXPECT_TRUE(gate.first_refusal("https://evil.test"));
  EXPECT_FALSE(copy.first_refusal("https://evil.test"));
  EXPECT_TRUE(copy.first_refusal("null"));
  EXPECT_FALSE(gate.first_refusal("null"));
  EXPECT_TRUE(OwnCommandGate({kPos}).first_refusal("https://evil.test"));
}

TEST(OriginList, ReadsCommaSeparatedOriginsAndSetsAsideTheRest) {
  struct Case {
    const char* text;
    std::vector<std::string> origins;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {"", {}, {}},
      {" , ,", {}, {}},
      {"https://pos.example.com", {"https://pos.example.com"}, {}},
      {" HTTPS://Pos.Example.com:443/ ,http://10.0.0.5:8080,\thttps://[::1]:9443 ",
       {"https://pos.example.com", "http://10.0.0.5:8080", "https://[::1]:9443"},
       {}},
      {"https://a.example,https://A.example/", {"https://a.example"}, {}},
      {"https://a.example/pos,https://b.example?x,https://c.example#f,https://u@d.example,pos.example,"
       "file:///pos,https://,https://e.example:port",
       {},
       {"https://a.example/pos", "https://b.example?x", "https://c.example#f", "https://u@d.example", "pos.example",
        "file:///pos", "https://", "https://e.example:port"}},
      {"https://ok.example, not an origin", {"https://ok.example"}, {"not an origin"}},
  };
  for (const auto& c : cases) {
    const OriginList list = parse_origin_list(c.text);
    EXPECT_EQ(list.origins, c.origins) << c.text;
    EXPECT_EQ(list.rejected, c.rejected) << c.text;
  }
}

// The gates on the road of a call: framework commands stop at theirs, the program's own at
// theirs, and only what passes reaches the program.
struct Routing : ::testing::Test {
  Builder builder;
  // Records every call that reaches the program's handler, so tests can show which calls never got
  // there.
  std::vector<CommandCall> seen;
  std::shared_ptr<headless::HeadlessApp> app;

  void SetUp() override {
    // Clears captured log lines so that later reads see only this test's output.
    test::capture_log().take();
    // Answers only app_info; other names return false and fall through to the shell.
    builder.command_handler([this](AppHandle&, CommandCall& call) {
      seen.push_back(call);
      if (call.name != "app_info") return false;
      call.responder.resolve(nlohmann::json("own"));
      return true;
    });
    // The POS becomes a further own origin and the main window's address; the tray is dropped from
    // the config.
    builder.own_command_origins({kPos});
    AppConfig cfg = built_in();
    WindowConfig w;
    w.label = "main";
    w.url = std::string(kPos) + "/";
    cfg.windows = {w};
    cfg.tray.reset();
    app = headless::build(builder, cfg);
  }
};

TEST_F(Routing, OwnCommandsPassFromThePosAndOwnPagesFrameworkCommandsOnlyFromOwnPages) {
  // The POS on another host than the front end's keeps its own commands, in any window.
  EXPECT_EQ(app->invoke("app_info", {}, "main", "https://pos.mirvak.example/till"), (Reply{true, "\"own\""}));
  // The label "elsewhere" matches no window, yet the call reaches the handler: own commands ignore
  // the label.
  EXPECT_EQ(app->invoke("app_info", {}, "elsewhere", "https://app.mirvak.example/"), (Reply{true, "\"own\""}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].window_label, "elsewhere");

  // A refused call leaves the window's state unchanged, as the next check confirms.
  Reply refused = app->invoke("window.set_fullscreen", {{"value", true}}, "main", "https://evil.test/x");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "window.set_fullscreen not allowed on window \"main\", webview \"main\" (origin https://evil.test)");
  EXPECT_FALSE(app->headless_window("main")->is_fullscreen());
  // The POS is not the front end: framework commands stay closed to it.
  EXPECT_FALSE(app->invoke("app.version", {}, "main", "https://pos.mirvak.example/").ok);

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

TEST_F(Routing, OtherPagesReachNoneOfTheProgramsCommandsAndEachOriginIsReportedOnce) {
  seen.clear();
  test::capture_log().take();
  struct Call {
    const char* name;
    const char* url;
    const char* refusal;
  };
  const Call calls[] = {
      {"app_info", "https://login.provider.test/authorize?code=secret", "command app_info is not allowed for https://login.provider.test"},
      {"backup_restore", "https://login.provider.test/other", "command backup_restore is not allowed for https://login.provider.test"},
      // Unknown names too: another site learns nothing of the table.
      {"App_info", "https://login.provider.test/", "command App_info is not allowed for https://login.provider.test"},
      {"app_info", "about:blank", "command app_info is not allowed for null"},
      {"app_info", "data:text/html,x", "command app_info is not allowed for null"},
      {"app_info", "https://pos.mirvak.example:8443/", "command app_info is not allowed for https://pos.mirvak.example:8443"},
  };
  // None of these reaches the handler; unknown names from other origins get the same refusal as
  // known ones.
  for (const auto& c : calls) EXPECT_EQ(app->invoke(c.name, {}, "main", c.url), (Reply{false, c.refusal})) << c.url;
  EXPECT_TRUE(seen.empty());

  // Six refusals come from three distinct origins (the provider, null and port 8443), so one
  // warning each is expected, in order of first refusal. The first one also carries the POS
  // origins name the test looks for, and none contains the URL's query.
  std::vector<std::string> warnings;
  for (const auto& line : test::capture_log().take())
    if (line.rfind("WARN ", 0) == 0) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  EXPECT_THAT(warnings[0], HasSubstr("command app_info is not allowed for https://login.provider.test"));
  EXPECT_THAT(warnings[0], HasSubstr("MIRVAK_POS_ORIGINS"));
  EXPECT_THAT(warnings[0], Not(HasSubstr("secret")));
  EXPECT_THAT(warnings[1], HasSubstr("for null"));
  EXPECT_THAT(warnings[2], HasSubstr("for https://pos.mirvak.example:8443"));

  // The POS page is still answered afterwards.
  EXPECT_EQ(app->invoke("app_info"), (Reply{true, "\"own\""}));
}

}  // namespace
}  // namespace mirvak::shell
