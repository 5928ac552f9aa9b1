#pragma once

// A fixture for suites that drive the program's commands: a fresh data folder and store per
// test, the program's dispatcher on the headless shell over them, and the crash forwarders
// switched off.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/runtime_context.hpp"
#include "crash/crash_log.hpp"
#include "shell/headless/headless.hpp"
#include "store/db.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"
#include "support/temp_store.hpp"
#include "support/test_env.hpp"

namespace mirvak::test {

struct CommandFixture : ::testing::Test {
  PrivateHome home;
  TempStore temp_store;
  std::shared_ptr<shell::headless::HeadlessApp> app;

  void SetUp() override {
    for (const char* v : {"MIRVAK_SENTRY_DSN", "MIRVAK_CRASH_URL", "MIRVAK_CRASH_TOKEN"}) home.unset(v);
    capture_log().clear();
    // The repeat record lives for the process: start every test without one.
    crash::crash_clear();
    shell::Builder builder;
    builder.manage(temp_store.db());
    builder.manage(std::make_shared<commands::RuntimeContext>(commands::RuntimeContext{"device-1", nullptr}));
    builder.command_handler(&commands::dispatch_command);
    allow_pos_page(builder);
    app = shell::headless::build(builder, main_config("test.mirvak.pos", kPosPage));
  }

  const store::DbHandle& db() const { return temp_store.db(); }
  std::filesystem::path backups() const { return store::backups_dir(); }
  std::filesystem::path logs() const { return store::logs_dir(); }

  // A command call whose reply must be a success, parsed.
  nlohmann::ordered_json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto reply = app->invoke(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.ok ? nlohmann::ordered_json::parse(reply.text) : nlohmann::ordered_json();
  }
  // A command call whose reply must be a rejection; its text.
  std::string rejected(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto reply = app->invoke(name, args);
    EXPECT_FALSE(reply.ok) << name << ": " << reply.text;
    return reply.text;
  }
};

inline void touch(const std::filesystem::path& p, const std::string& content = {}) {
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace mirvak::test
