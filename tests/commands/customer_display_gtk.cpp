// The customer display in the real window system (Xvfb): the window that display_open makes on
// the one monitor, its page receiving the application's events and closing its own window, and
// remembered window state. Needs a display; built as its own test program and labelled "display".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "support/fake_http_server.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"

namespace mirvak::commands {
namespace {

using namespace std::chrono_literals;
using shell::gtk::testing::pump_until;
using json = nlohmann::json;

// The script registers its 'scale:reading' listener first and reports 'ready' only once listen()
// has settled. A 'ready' report therefore means the page will receive events the test emits
// afterwards. Each event is sent back through the 'report' command with its payload.
constexpr const char* kDisplayPage = R"(<!doctype html><html><head><meta charset=utf-8><script>
window.__shell.listen('scale:reading', (e) => window.__shell.invoke('report', { label: 'reading', payload: e.payload }))
  .then(() => window.__shell.invoke('report', { label: 'ready', payload: location.pathname }));
</script></head><body>display</body></html>)";

// Any target starting with /customer-display, query strings included, gets the display page. Every
// other target, such as the main window's /tables/3?x=1, gets a plain till page with no script.
test::RawReply page(const test::ReceivedRequest& r) {
  const std::string body = r.target.starts_with("/customer-display") ? kDisplayPage : "<!doctype html><p>till</p>";
  return test::html_reply(body);
}

// What one 'report' call brought: the label of the window whose page sent it, and the payload that
// page passed.
struct Report {
  std::string window;
  json payload;
};

// The application against the test's server, its main window showing `path` of it, loaded.
std::unique_ptr<shell::App> start(shell::Builder& builder, const test::FakeHttpServer& server, const std::string& path) {
  // The main window starts at `path` on the server, while frontend_url is always the server's
  // root.
  shell::AppConfig cfg = test::main_config("test.mirvak.display", server.base() + path);
  cfg.frontend_url = server.base() + "/";
  auto app = builder.build(cfg);
  auto main = app->handle()->window("main");
  // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. A failed load
  // is recorded, but the application is still returned to the test.
  EXPECT_TRUE(main && shell::gtk::testing::wait_loaded(*main, 30s));
  return app;
}

// A command call from the main window's page, answered synchronously.
shell::Reply call_from_main(shell::AppHandle& app, const std::string& origin, const std::string& name,
                            const std::string& payload) {
  auto main = app.window("main");
  // The responder stores the reply here. dispatch_command answers synchronously, so the value is
  // already set when it returns; if nothing answered, the "<no answer>" reply makes the caller's
  // comparison fail visibly.
  std::optional<shell::Reply> reply;
  shell::CommandCall c{name, shell::Payload::from_json_text(payload), "main", main ? main->url() : "", origin,
                       shell::Responder([&](shell::Reply r) { reply = std::move(r); })};
  EXPECT_TRUE(commands::dispatch_command(app, c));
  return reply.value_or(shell::Reply{false, "<no answer>"});
}

TEST(CustomerDisplayGtk, OpensOnTheMonitorReceivesEventsAndCloses) {
  test::FakeHttpServer server(&page);
  std::multimap<std::string, Report> reports;

  shell::Builder builder(shell::gtk::backend());
  // Calls named "report" come from the test pages and are recorded here. Every other command goes
  // to the real dispatcher, so display_open and the rest behave as in the application. Resolving
  // with null lets the page's invoke promise settle.
  builder.command_handler([&](shell::AppHandle& app, shell::CommandCall& call) {
    if (call.name != "report") return commands::dispatch_command(app, call);
    const auto p = json::parse(call.payload.json_text());
    // A multimap keeps repeated reports under one label, so the waits below can check that exactly
    // one arrived.
    reports.emplace(p["label"].get<std::string>(), Report{call.window_label, p["payload"]});
    call.responder.resolve(json(nullptr));
    return true;
  });
  auto app = start(builder, server, "/tables/3?x=1");
  auto handle = app->handle();
  auto main = handle->window("main");
  ASSERT_NE(main, nullptr);

  const auto call = [&](const std::string& name, const std::string& payload) {
    return call_from_main(*handle, server.base(), name, payload);
  };

  const auto monitors = main->available_monitors();
  // Xvfb provides a single monitor, so the display has to be placed on that one.
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(call("display_is_open", "{}"), (shell::Reply{true, "false"}));
  EXPECT_EQ(call("display_open", R"({"args":{}})"), (shell::Reply{true, "null"}));
  auto display = handle->window("customer-display");
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(call("display_is_open", "{}"), (shell::Reply{true, "true"}));
  EXPECT_EQ(display->url(), server.base() + "/customer-display");

  // Emitting before 'ready' could miss the page's listener, so the event is sent only after this
  // report.
  ASSERT_TRUE(pump_until([&] { return reports.count("ready") == 1; }, 30s));
  EXPECT_EQ(reports.find("ready")->second.window, "customer-display");
  // Full screen is applied asynchronously by the window system, so the test pumps events until it
  // shows.
  ASSERT_TRUE(pump_until([&] { return display->is_fullscreen(); }, 10s));
  const auto facts = shell::gtk::testing::inspect(*display);
  EXPECT_EQ(facts.title, "Mirvak POS — Customer Display");
  EXPECT_FALSE(facts.decorated);
  EXPECT_TRUE(facts.resizable);
  EXPECT_FALSE(facts.has_menu_bar);
  // The outer size only matches the monitor after the full-screen request has been applied.
  ASSERT_TRUE(pump_until([&] { return display->outer_size() == monitors[0].size; }, 10s));
  EXPECT_EQ(display->outer_position(), monitors[0].position);

  // An event of the application reaches the display's page.
  handle->emit_json_text("scale:reading", R"({"id":"main","value":1.5,"unit":"kg","raw":"1.5 kg"})");
  // The reading can only come from the display page, because the main window's till page has no
  // listener. The window label confirms this.
  ASSERT_TRUE(pump_until([&] { return reports.count("reading") == 1; }, 30s));
  EXPECT_EQ(reports.find("reading")->second.window, "customer-display");
  EXPECT_EQ(reports.find("reading")->second.payload["raw"], "1.5 kg");

  EXPECT_EQ(call("display_close", "{}"), (shell::Reply{true, "null"}));
  // display_close replies before the window is actually gone, so the test waits for the window's
  // removal.
  ASSERT_TRUE(pump_until([&] { return !handle->window("customer-display"); }, 10s));
  EXPECT_EQ(call("display_is_open", "{}"), (shell::Reply{true, "false"}));
  // Closing when no display is open is not an error and still answers null.
  EXPECT_EQ(call("display_close", "{}"), (shell::Reply{true, "null"}));
}

// The display page that closes its own window and posts the answer it got where the test sees
// it, also once its window is gone.
constexpr const char* kSelfClosingPage = R"(<!doctype html><html><head><meta charset=utf-8><script>
function post(text) {
  // Synchronous: the page cannot go before the test has the text.
  const x = new XMLHttpRequest();
  x.open('POST', '/answer', false);
  x.send(text);
}
window.__shell.invoke('display_close', {}).then((v) => post('resolved ' + JSON.stringify(v)),
                                                (e) => post('rejected ' + String(e)));
</script></head><body>closing</body></html>)";

// The display page calls display_close on its own window. The page must still receive the resolved
// promise, and four rounds check this on every fresh window.
TEST(CustomerDisplayGtk, ThePageThatClosesItsWindowGetsItsAnswerFirst) {
  test::FakeHttpServer server([](const test::ReceivedRequest& r) {
    if (r.target == "/answer") return test::RawReply{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", {}, {}, true};
    return test::html_reply(r.target == "/customer-display" ? kSelfClosingPage : "<!doctype html><p>till</p>");
  });
  // Bodies of the POSTs to /answer, in the order the server received them.
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.target == "/answer") out.push_back(r.body);
    return out;
  };
  shell::Builder builder(shell::gtk::backend());
  builder.command_handler(&commands::dispatch_command);
  auto app = start(builder, server, "/");
  auto handle = app->handle();

  for (std::size_t round = 1; round <= 4; ++round) {
    ASSERT_EQ(call_from_main(*handle, server.base(), "display_open", R"({"args":{}})"), (shell::Reply{true, "null"}));
    // Each round waits for its own answer and for the window to be gone. This makes the next
    // display_open create a new window rather than reuse the one that is closing.
    ASSERT_TRUE(pump_until([&] { return answers().size() == round && !handle->window("customer-display"); }, 30s))
        << "round " << round << ": " << answers().size() << " answers";
  }
  // Every page saw its close call resolve with null; none saw a rejection from its window going
  // away.
  EXPECT_THAT(answers(), ::testing::Each(std::string("resolved null")));
}

// With remembered window state, a windowed opening after a full-screen one is windowed and
// decorated, and a full-screen one after it has no decorations.
TEST(CustomerDisplayGtk, EachOpeningIsAsItsRequestAsks) {
  test::FakeHttpServer server(&page);
  shell::Builder builder(shell::gtk::backend());
  builder.command_handler(&commands::dispatch_command);
  // The window-state plugin remembers window state between openings. The test checks that each
  // request still decides full screen and decorations.
  builder.plugin(shell::plugins::window_state());
  auto app = start(builder, server, "/");
  auto handle = app->handle();
  // Wraps `args` as {"args": ...}, waits for the page to load, and returns the window, which may
  // be null.
  const auto open = [&](const std::string& args) {
    EXPECT_EQ(call_from_main(*handle, server.base(), "display_open", R"({"args":)" + args + "}"),
              (shell::Reply{true, "null"}));
    auto display = handle->window("customer-display");
    EXPECT_TRUE(display && shell::gtk::testing::wait_loaded(*display, 30s));
    return display;
  };
  const auto close = [&] {
    EXPECT_EQ(call_from_main(*handle, server.base(), "display_close", "{}"), (shell::Reply{true, "null"}));
    EXPECT_TRUE(pump_until([&] { return !handle->window("customer-display"); }, 10s));
  };

  auto display = open("{}");
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(pump_until([&] { return display->is_fullscreen(); }, 10s));
  close();

  display = open(R"({"fullscreen":false})");
  ASSERT_NE(display, nullptr);
  // Nothing positive can be waited for here, so a condition that is never true pumps for the full
  // second. That gives a wrongly applied full screen time to appear before the checks.
  pump_until([] { return false; }, 1s);  // the window system's answers to the placement
  EXPECT_FALSE(display->is_fullscreen());
  EXPECT_TRUE(shell::gtk::testing::inspect(*display).decorated);
  close();

  // The last remembered state is windowed, but a request without "fullscreen":false must be full
  // screen and undecorated again.
  display = open("{}");
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(pump_until([&] { return display->is_fullscreen(); }, 10s));
  EXPECT_FALSE(shell::gtk::testing::inspect(*display).decorated);
}

}  // namespace
}  // namespace mirvak::commands
