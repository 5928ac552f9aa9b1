/*
 * Tests the dotted framework commands (window, app, event, dialog, shell, process and autostart)
 * against a headless app built from the built-in configuration with the shell, dialog, process and
 * autostart plugins. Each test calls a command by name, either with a JSON object or with a raw
 * Payload, and compares the Reply's ok flag and exact text. It then checks the side effects the
 * headless app records: window state, emitted events, shown messages, opened URLs, restarts and
 * the exit code. The rejection tests also check that none of those changed, which shows the
 * argument checks finish before the command body runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/framework_commands.hpp"
#include "shell/headless/headless.hpp"
#include "support/home_environment.hpp"

namespace mirvak::shell {
namespace {

using headless::HeadlessApp;
using ::testing::HasSubstr;
using nlohmann::json;

// The built-in configuration and grant; "main" shows a page of the application's own origin.
struct FrameworkCommands : ::testing::Test {
  // Declared before app, so it is built before the app and destroyed after it.
  test::PrivateHome home;
  std::shared_ptr<HeadlessApp> app;
  // Counts CloseRequested events on "main". The handler below increments it, and
  // CloseIsARequestThatTheMainWindowRefuses reads it.
  int close_requests = 0;

  FrameworkCommands() {
    Builder b;
    b.plugin(plugins::shell()).plugin(plugins::dialog()).plugin(plugins::process());
    b.plugin(plugins::autostart({"--mirvak-autostart"}));
    // Every close request on "main" is counted and then refused with prevent_close, so
    // window.close can never destroy that window.
    b.on_window_event([this](AppHandle&, Window& w, const WindowEvent& e) {
      if (w.label() == "main" && e.kind == WindowEventKind::CloseRequested) {
        ++close_requests;
        e.prevent_close();
      }
    });
    headless::Options o;
    // Two monitors. The first is named, 1920x1080 at the origin, with scale 1. The second is
    // unnamed, 1280x800, starts at x=1920 and has scale 2. The monitor queries below depend on
    // these exact numbers.
    o.monitors = {Monitor{"LEFT", {0, 0}, {1920, 1080}, 1.0}, Monitor{std::nullopt, {1920, 0}, {1280, 800}, 2.0}};
    app = headless::build(b, config::make_app_config(), o);
  }

  // Shorthand for invoke; when no arguments are given it passes an empty JSON object.
  Reply call(const std::string& name, const json& args = json::object()) { return app->invoke(name, args); }
};

TEST_F(FrameworkCommands, WindowQueriesAnswerTheWindowsState) {
  struct Case {
    const char* name;
    const char* reply;
  };
  // Expected replies are JSON text: strings are quoted, object keys appear in the order shown and
  // a scale prints as "1.0". The window is maximized on the first monitor, so its inner size is
  // 1920x1080, its position is 0,0, and both current_monitor and primary_monitor are "LEFT".
  const Case cases[] = {
      {"window.is_visible", "true"},      {"window.is_minimized", "false"},
      {"window.is_maximized", "true"},    {"window.is_fullscreen", "false"},
      {"window.is_decorated", "true"},    {"window.is_resizable", "true"},
      {"window.is_always_on_top", "false"}, {"window.is_closable", "true"},
      {"window.is_enabled", "true"},      {"window.is_maximizable", "true"},
      {"window.is_minimizable", "true"},  {"window.title", "\"Mirvak POS\""},
      {"window.scale_factor", "1.0"},     {"window.inner_size", R"({"width":1920,"height":1080})"},
      {"window.outer_position", R"({"x":0,"y":0})"},
      {"window.current_monitor", R"({"name":"LEFT","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},"scaleFactor":1.0})"},
      {"window.primary_monitor", R"({"name":"LEFT","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},"scaleFactor":1.0})"},
      {"window.get_all_windows", R"(["main"])"},
  };
  // Each case must succeed with exactly this text. The command name is streamed into the failure
  // message so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(call(c.name), (Reply{true, c.reply})) << c.name;

  const Reply monitors = call("window.available_monitors");
  ASSERT_TRUE(monitors.ok) << monitors.text;
  EXPECT_EQ(json::parse(monitors.text).size(), 2u);
  // The second monitor has no name, so its name serialises as JSON null.
  EXPECT_THAT(monitors.text, HasSubstr(R"({"name":null,"position":{"x":1920,"y":0})"));
  // x=2000 falls inside the second monitor's span from 1920 to 3200, so its scale of 2.0 appears.
  EXPECT_THAT(call("window.monitor_from_point", {{"x", 2000}, {"y", 10}}).text, HasSubstr("\"scaleFactor\":2.0"));
  // A point left of every monitor is not an error: the command succeeds and answers null.
  EXPECT_EQ(call("window.monitor_from_point", {{"x", -5}, {"y", 10}}), (Reply{true, "null"}));
  // Leaving out y is an error, and the message names the missing key.
  EXPECT_EQ(call("window.monitor_from_point", {{"x", 1}}),
            (Reply{false, "command window.monitor_from_point missing required key y"}));
}

TEST_F(FrameworkCommands, WindowActionsChangeTheWindow) {
  auto w = app->headless_window("main");
  // The window starts maximized, so unmaximize really changes it. The internal toggle then
  // maximizes it again.
  EXPECT_EQ(call("window.unmaximize"), (Reply{true, "null"}));
  EXPECT_FALSE(w->is_maximized());
  EXPECT_EQ(call("window.internal_toggle_maximize"), (Reply{true, "null"}));
  EXPECT_TRUE(w->is_maximized());
  EXPECT_EQ(call("window.set_fullscreen", {{"value", true}}), (Reply{true, "null"}));
  EXPECT_TRUE(w->is_fullscreen());
  EXPECT_EQ(call("window.is_fullscreen"), (Reply{true, "true"}));
  // A string where a boolean is required gives a type error naming the key. A missing key, on the
  // next line, gives a different message.
  EXPECT_EQ(call("window.set_fullscreen", {{"value", "yes"}}),
            (Reply{false, "invalid args `value` for command `window.set_fullscreen`: expected a boolean"}));
  EXPECT_EQ(call("window.set_fullscreen"), (Reply{false, "command window.set_fullscreen missing required key value"}));
  call("window.hide");
  EXPECT_FALSE(w->is_visible());
  call("window.show");
  EXPECT_TRUE(w->is_visible());
  call("window.minimize");
  EXPECT_TRUE(w->is_minimized());

  // The window system's own message comes back as it stands.
  w->fail("set_fullscreen", "the window manager refused");
  // After fail, the window system's error text becomes the command's rejection text unchanged.
  EXPECT_EQ(call("window.set_fullscreen", {{"value", false}}), (Reply{false, "the window manager refused"}));
  // An explicit label picks the target window; a label that matches no window is rejected.
  EXPECT_EQ(call("window.is_visible", {{"label", "nowhere"}}), (Reply{false, "window not found: nowhere"}));
}

TEST_F(FrameworkCommands, CloseIsARequestThatTheMainWindowRefuses) {
  // Both close calls answer null at once. After pump(), the handler has counted two requests and
  // refused each one, so "main" still exists and is not destroyed.
  EXPECT_EQ(call("window.close"), (Reply{true, "null"}));
  EXPECT_EQ(call("window.close"), (Reply{true, "null"}));
  app->pump();
  EXPECT_EQ(close_requests, 2);
  ASSERT_NE(app->window("main"), nullptr);
  EXPECT_FALSE(app->headless_window("main")->destroyed());
}

TEST_F(FrameworkCommands, AppEventDialogProcessAndShell) {
  EXPECT_EQ(call("app.version"), (Reply{true, "\"1.0.0\""}));
  EXPECT_EQ(call("app.name"), (Reply{true, "\"Mirvak POS\""}));
  EXPECT_EQ(call("app.shell_version"), (Reply{true, "\"0.1.0\""}));
  // The expected reply is the configured identifier dumped as a JSON string, so quoting matches.
  EXPECT_EQ(call("app.identifier"), (Reply{true, json(app->config().identifier).dump()}));

  EXPECT_EQ(call("event.emit", json::parse(R"({"event":"till:ping","payload":{"b":1,"a":[2]}})")), (Reply{true, "null"}));
  auto pings = app->events_named("till:ping");
  ASSERT_EQ(pings.size(), 1u);
  // The recorded payload has its keys sorted: {"b":1,"a":[2]} is sent and {"a":[2],"b":1} is
  // recorded.
  EXPECT_EQ(pings[0].payload_text, R"({"a":[2],"b":1})");
  EXPECT_EQ(call("event.emit_to", {{"target", "main"}, {"event", "till:one"}}), (Reply{true, "null"}));
  ASSERT_EQ(app->events_named("till:one").size(), 1u);
  // With no payload key, the recorded payload text is JSON null.
  EXPECT_EQ(app->events_named("till:one")[0].payload_text, "null");
  call("event.emit_to", {{"target", "customer-display"}, {"event", "till:none"}});
  // Only "main" exists, so emitting to another label records nothing.
  EXPECT_TRUE(app->events_named("till:none").empty());
  const Reply first = call("event.listen", {{"event", "x"}}), second = call("event.listen", {{"event", "x"}});
  EXPECT_TRUE(first.ok && second.ok);
  // Two listens on the same event get distinct answers.
  EXPECT_NE(first.text, second.text);

  EXPECT_EQ(call("dialog.message", {{"message", "Paper low"}, {"kind", "warning"}}), (Reply{true, "null"}));
  // An unknown kind is rejected, so only the first message is recorded.
  EXPECT_EQ(call("dialog.message", {{"message", "x"}, {"kind", "loud"}}).ok, false);
  ASSERT_EQ(app->messages().size(), 1u);
  EXPECT_EQ(app->messages()[0].message, "Paper low");
  // The title comes from the application's name, and the message is tied to the "main" window.
  EXPECT_EQ(app->messages()[0].title, "Mirvak POS");
  EXPECT_EQ(app->messages()[0].kind, MessageKind::Warning);
  EXPECT_EQ(app->messages()[0].window_label, "main");
  // confirm is not granted: the gate refuses it before anything runs.
  const Reply confirm = call("dialog.confirm", {{"message", "Delete?"}});
  EXPECT_FALSE(confirm.ok);
  EXPECT_THAT(confirm.text, HasSubstr("dialog.confirm"));

  EXPECT_EQ(call("shell.open", {{"path", "https://mirvak.example/help"}}), (Reply{true, "null"}));
  EXPECT_EQ(call("shell.open", {{"path", "file:///etc/passwd"}}),
            (Reply{false, "shell.open: only http, https, mailto and tel addresses are opened"}));
  // The file: address was refused, so only the https address is recorded as opened.
  EXPECT_EQ(app->opened_urls(), std::vector<std::string>{"https://mirvak.example/help"});

  EXPECT_EQ(call("process.restart"), (Reply{true, "null"}));
  EXPECT_EQ(app->restarts(), 1);
  // 1.5 is not an integer and is rejected. The exit code is set only by the later call with 3.
  EXPECT_EQ(call("process.exit", {{"code", 1.5}}).ok, false);
  EXPECT_EQ(call("process.exit", {{"code", 3}}), (Reply{true, "null"}));
  EXPECT_EQ(app->exit_code(), 3);
}

TEST_F(FrameworkCommands, ArgumentErrorsNameTheKeyAndWhatWasExpected) {
  struct Case {
    const char* name;
    const char* payload;  // JSON text
    const char* reply;    // the rejection text
  };
  // A null value counts as missing. A top-level array has no keys, so value is missing there too.
  // 2147483648 is one past the largest i32, so it fails the i32 check just as 1.5 does. An object
  // given for kind fails as "not a string" before any enum check.
  const Case cases[] = {
      {"window.set_fullscreen", R"({"value":null})", "command window.set_fullscreen missing required key value"},
      {"window.set_fullscreen", R"([true])", "command window.set_fullscreen missing required key value"},
      {"window.set_fullscreen", R"({"value":1})",
       "invalid args `value` for command `window.set_fullscreen`: expected a boolean"},
      {"window.is_visible", R"({"label":7})", "invalid args `label` for command `window.is_visible`: expected a string"},
      {"window.monitor_from_point", R"({"x":"1","y":2})",
       "invalid args `x` for command `window.monitor_from_point`: expected f64"},
      {"event.emit", R"({"event":["x"]})", "invalid args `event` for command `event.emit`: expected a string"},
      {"dialog.message", R"({"message":"x","kind":"loud"})",
       "invalid args `kind` for command `dialog.message`: expected one of `info`, `warning`, `error`"},
      {"dialog.message", R"({"message":"x","kind":{"info":null}})",
       "invalid args `kind` for command `dialog.message`: expected a string"},
      {"process.exit", R"({"code":1.5})", "invalid args `code` for command `process.exit`: expected i32"},
      {"process.exit", R"({"code":2147483648})", "invalid args `code` for command `process.exit`: expected i32"},
  };
  // invoke_payload takes a Payload built from raw JSON text. This lets a case send shapes a json
  // object cannot hold, such as a top-level array or a repeated key.
  for (const auto& c : cases)
    EXPECT_EQ(app->invoke_payload(c.name, Payload::from_json_text(c.payload)), (Reply{false, c.reply}))
        << c.name << " " << c.payload;
  // A window command reads the target window's label first.
  EXPECT_EQ(app->invoke_payload("window.set_fullscreen", Payload::from_bytes({1})),
            (Reply{false, "command window.set_fullscreen expected a value for key label but the IPC call used a bytes "
                          "payload"}));
  // After every rejection above, the window, the messages and the exit code are all still at their
  // starting state.
  EXPECT_FALSE(app->headless_window("main")->is_fullscreen());
  EXPECT_TRUE(app->messages().empty());
  EXPECT_EQ(app->exit_code(), std::nullopt);
}

TEST_F(FrameworkCommands, ARepeatedArgumentIsRefusedBeforeTheCommandRuns) {
  struct Case {
    const char* name;
    const char* payload;
    const char* key;
  };
  // The null-then-true case shows that only the key's repetition matters, not its values. The
  // label case is reported even though value itself is valid.
  const Case cases[] = {
      {"window.set_fullscreen", R"({"value":true,"value":true})", "value"},
      {"window.set_fullscreen", R"({"value":null,"value":true})", "value"},
      {"window.set_fullscreen", R"({"value":true,"label":"main","label":"main"})", "label"},
      {"window.monitor_from_point", R"({"x":1,"y":2,"x":3})", "x"},
      {"event.emit", R"({"event":"till:ping","payload":1,"payload":2})", "payload"},
      {"dialog.message", R"({"message":"a","message":"b"})", "message"},
      {"process.exit", R"({"code":3,"code":3})", "code"},
      {"shell.open", R"({"path":"https://mirvak.example/","path":"https://mirvak.example/"})", "path"},
  };
  for (const auto& c : cases) {
    // The expected text is built from the key and command name, e.g. "invalid args `x` for command
    // `window.monitor_from_point`: duplicate field `x`".
    const std::string reply = std::string("invalid args `") + c.key + "` for command `" + c.name +
                              "`: duplicate field `" + c.key + "`";
    EXPECT_EQ(app->invoke_payload(c.name, Payload::from_json_text(c.payload)), (Reply{false, reply}))
        << c.name << " " << c.payload;
  }
  // None of the refused commands left a trace: no fullscreen, no event, no message, no opened URL
  // and no exit code.
  EXPECT_FALSE(app->headless_window("main")->is_fullscreen());
  EXPECT_TRUE(app->events_named("till:ping").empty());
  EXPECT_TRUE(app->messages().empty());
  EXPECT_TRUE(app->opened_urls().empty());
  EXPECT_EQ(app->exit_code(), std::nullopt);

  // Keys that the command does not read are not its arguments, repeated or not.
  EXPECT_EQ(app->invoke_payload("window.set_fullscreen", Payload::from_json_text(R"({"value":true,"x":1,"x":2})")),
            (Reply{true, "null"}));
  EXPECT_TRUE(app->headless_window("main")->is_fullscreen());
}

TEST_F(FrameworkCommands, AutostartThroughTheFramework) {
  // Autostart starts off; enable and disable each show up in the next is_enabled reply.
  EXPECT_EQ(call("autostart.is_enabled"), (Reply{true, "false"}));
  EXPECT_EQ(call("autostart.enable"), (Reply{true, "null"}));
  EXPECT_EQ(call("autostart.is_enabled"), (Reply{true, "true"}));
  EXPECT_EQ(call("autostart.disable"), (Reply{true, "null"}));
  EXPECT_EQ(call("autostart.is_enabled"), (Reply{true, "false"}));
}

TEST_F(FrameworkCommands, EveryGrantedCommandIsServed) {
  // Reads the first capability of the configuration, which holds the granted command names.
  const auto& capability = app->config().capabilities.at(0);
  // Each granted name must be in the table of served framework commands.
  for (const auto& name : capability.commands) EXPECT_TRUE(detail::is_served_framework_command(name)) << name;
  // The grant holds 103 commands; this count must change whenever the grant does.
  EXPECT_EQ(capability.commands.size(), 103u);
  // A dotted name outside the grant is refused by the gate before the table is asked.
  EXPECT_EQ(call("window.set_title", {{"title", "x"}}).ok, false);
}

}  // namespace
}  // namespace mirvak::shell
