// The scale and serial-port commands through the command table on the headless shell, and the
// mapping of the serial-port library's kinds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/dispatch.hpp"
#include "peripherals/scale_registry.hpp"
#include "peripherals/serial_ports.hpp"
#include "shell/headless/headless.hpp"
#include "support/child_process.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"
#include "support/private_home.hpp"
#include "support/pty_pair.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::Reply;

// The app is built in the constructor body, which runs after every member initialiser, so home and
// registry already exist when the builder is given the registry through manage.
class ScaleCommands : public ::testing::Test {
 protected:
  ScaleCommands() {
    shell::Builder builder;
    test::allow_pos_page(builder);
    builder.manage<peripherals::ScaleRegistry>(registry);
    builder.command_handler(&commands::dispatch_command);
    app = shell::headless::build(builder, test::main_config("test.mirvak.pos", test::kPosPage));
  }
  Reply invoke(const std::string& name, const json& payload = json::object()) {
    // Every call comes from the "main" window on the test page; the payload defaults to an empty
    // object.
    return app->invoke(name, payload, "main", test::kPosPage);
  }

  test::PrivateHome home;
  std::shared_ptr<peripherals::ScaleRegistry> registry = std::make_shared<peripherals::ScaleRegistry>();
  std::shared_ptr<shell::headless::HeadlessApp> app;
};

TEST_F(ScaleCommands, StartActiveStopAndTheReadingReachesThePages) {
  test::PtyPair pty;
  // The test stops here if the pseudo-terminal pair could not be set up.
  ASSERT_TRUE(pty.ready());
  const std::string scale = pty.scale_port();

  EXPECT_EQ(invoke("scale_active"), (Reply{true, "[]"}));
  // scale_start takes its arguments under "args", with the port settings nested under "config".
  EXPECT_EQ(invoke("scale_start", {{"args", {{"id", "main"}, {"config", {{"port_name", scale}, {"unit", "g"}}}}}}),
            (Reply{true, "null"}));
  EXPECT_EQ(invoke("scale_active"), (Reply{true, R"([{"id":"main","port_name":")" + scale + R"("}])"}));
  // One line sent to the scale end is read and emitted as a scale:reading event. Its value is
  // parsed to 250.0, and raw keeps the text without the line ending.
  pty.send("250 g\r\n");
  ASSERT_TRUE(app->wait_for_event("scale:reading"));
  const auto ev = app->events_named("scale:reading").at(0);
  EXPECT_EQ(ev.payload_text, R"({"id":"main","value":250.0,"unit":"g","raw":"250 g"})");
  // The event goes only to the "main" window.
  EXPECT_THAT(ev.windows, ::testing::ElementsAre("main"));

  EXPECT_EQ(invoke("scale_start", {{"args", {{"id", "x"}, {"config", {{"port_name", scale}, {"weight_regex", "("}}}}}}),
            (Reply{false, "invalid weight_regex: (: missing ): ("}));
  EXPECT_EQ(invoke("scale_stop", {{"id", "main"}}), (Reply{true, "null"}));
  // Stopping an id that was never started still succeeds.
  EXPECT_EQ(invoke("scale_stop", {{"id", "never"}}), (Reply{true, "null"}));
  EXPECT_EQ(invoke("scale_active"), (Reply{true, "[]"}));
  EXPECT_EQ(invoke("scale_start", {{"args", {{"id", "main"}}}}).text,
            "invalid args `args` for command `scale_start`: missing field `config`");
  std::this_thread::sleep_for(600ms);  // the reader closes its port before socat goes
}

TEST_F(ScaleCommands, ListSerialPortsAnswersWhatTheLibraryFinds) {
  const Reply r = invoke("peripherals_list_serial_ports");
  ASSERT_TRUE(r.ok) << r.text;
  const auto list = json::parse(r.text);
  ASSERT_TRUE(list.is_array());
  const auto ports = peripherals::enumerate_serial_ports();
  ASSERT_EQ(list.size(), ports.size());
  // Each entry must equal com_port_entry of the port at the same index, in the library's order, so
  // the test passes whatever number of ports is present, zero included.
  for (std::size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(list[i], json::parse(to_json(peripherals::com_port_entry(ports[i])).dump()));
}

}  // namespace
}  // namespace mirvak::commands
