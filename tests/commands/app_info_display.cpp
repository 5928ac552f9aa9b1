// app_info against the real window system and the built-in configuration. Needs a display;
// built as its own test program (see tests/commands/CMakeLists.txt) and labelled "display".

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/general_commands.hpp"
#include "config/app_config.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "support/home_environment.hpp"

namespace mirvak::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

shell::Reply call(const CommandTable& table, shell::AppHandle& app, const std::string& name) {
  std::optional<shell::Reply> reply;
  shell::CommandCall c{name, shell::Payload::from_json_text("{}"), "main", "about:blank", "",
                       shell::Responder([&](shell::Reply r) { reply = std::move(r); })};
  EXPECT_TRUE(table.dispatch(app, c));
  return reply.value_or(shell::Reply{false, "<no answer>"});
}

TEST(AppInfoDisplay, RealMainWindowAndBuiltInConfiguration) {
  shell::AppConfig cfg = config::make_app_config();
  ASSERT_FALSE(cfg.windows.empty());
  // The configured address would be looked up on the network: the window shows nothing here.
  for (auto& w : cfg.windows) w.url = "about:blank";
  cfg.tray.reset();

  CommandTable table;
  register_general_commands(table);
  shell::Builder builder(shell::gtk::backend());
  auto app = builder.build(cfg);
  auto handle = app->handle();
  auto window = handle->window("main");
  ASSERT_NE(window, nullptr);

  const std::string head = R"({"name":"Mirvak POS","version":"1.0.0","platform":"linux","arch":"x86_64",)"
                           R"("shell_version":"0.1.0","is_kiosk":)";
  EXPECT_EQ(call(table, *handle, "app_info"), (shell::Reply{true, head + "false}"}));
  // Let the window manager finish placing the window before its state is changed.
  ASSERT_TRUE(shell::gtk::testing::pump_until([&] { return window->is_visible() && window->is_maximized(); }, 10s));
  window->set_fullscreen(true);
  ASSERT_TRUE(shell::gtk::testing::pump_until([&] { return window->is_fullscreen(); }, 5s));
  EXPECT_EQ(call(table, *handle, "app_info"), (shell::Reply{true, head + "true}"}));
  window->set_fullscreen(false);
  ASSERT_TRUE(shell::gtk::testing::pump_until([&] { return !window->is_fullscreen(); }, 5s));
  EXPECT_EQ(call(table, *handle, "app_info"), (shell::Reply{true, head + "false}"}));
}

}  // namespace
}  // namespace mirvak::commands
