/*
 * Tests sync_status through a CommandTable that holds only the sync group, over a fresh temporary
 * store. The fixture hands the store handle to the builder so that the command can read
 * sync_state. The tests change that table directly under the store lock. They then check the
 * reply's exact text and key order, that a store error becomes the refusal text, and the refusal
 * when no store is managed at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/dispatch.hpp"
#include "shell/headless/headless.hpp"
#include "store/db.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"
#include "support/temp_store.hpp"

namespace mirvak::commands {

// Declared here rather than taken from a header, so this signature must match the definition for
// the test to link.
void register_sync_commands(CommandTable& table);

namespace {

// The same config serves both the fixture's app and the bare app built without the store.
shell::AppConfig pos_config() { return test::main_config("test.mirvak.pos", test::kPosPage); }

// sync_status through a table holding the sync group, over a fresh store.
struct SyncCommands : ::testing::Test {
  test::TempStore temp_store;
  store::DbHandle db = temp_store.db();
  CommandTable table;
  std::shared_ptr<shell::headless::HeadlessApp> app;

  void SetUp() override {
    register_sync_commands(table);
    shell::Builder builder;
    builder.manage(db);
    // Only the sync group is reachable; any other command name finds no handler.
    builder.command_handler([this](shell::AppHandle& a, shell::CommandCall& call) { return table.dispatch(a, call); });
    test::allow_pos_page(builder);
    app = shell::headless::build(builder, pos_config());
  }
};

TEST_F(SyncCommands, RepliesTheStatusRecordInItsKeyOrder) {
  auto r = app->invoke("sync_status");
  ASSERT_TRUE(r.ok) << r.text;
  // A fresh store replies online with zero counts and null time and error.
  EXPECT_EQ(r.text, R"({"online":true,"pending":0,"failed":0,"last_successful_sync_at":null,"last_error":null})");

  {
    // The enclosing scope releases the lock before sync_status runs against the same store.
    auto conn = db->lock();
    conn->exec(
        "UPDATE sync_state SET online = 0, last_successful_sync_at = '2025-03-01T09:15:02+00:00', "
        "last_error = 'no such table: outbox_entries'");
  }
  r = app->invoke("sync_status");
  ASSERT_TRUE(r.ok) << r.text;
  // The stored +00:00 offset is replied in Z form, and the counts stay zero because no outbox
  // entries exist.
  EXPECT_EQ(r.text, R"({"online":false,"pending":0,"failed":0,"last_successful_sync_at":"2025-03-01T09:15:02Z",)"
                    R"("last_error":"no such table: outbox_entries"})");
}

TEST_F(SyncCommands, StoreErrorsAreTheRejection) {
  {
    auto conn = db->lock();
    // Dropping the table makes the command's query fail.
    conn->exec("DROP TABLE sync_state");
  }
  const auto r = app->invoke("sync_status");
  EXPECT_FALSE(r.ok);
  // The store's error message is passed through unchanged as the refusal.
  EXPECT_EQ(r.text, "no such table: sync_state");
}

TEST_F(SyncCommands, WithoutTheStoreTheStateIsMissing) {
  shell::Builder builder;
  // This builder is never given the store handle, unlike the fixture's.
  builder.command_handler([this](shell::AppHandle& a, shell::CommandCall& call) { return table.dispatch(a, call); });
  test::allow_pos_page(builder);
  auto bare = shell::headless::build(builder, pos_config());
  const auto r = bare->invoke("sync_status");
  EXPECT_FALSE(r.ok);
  // The refusal names the missing state by the command's field name, db.
  EXPECT_EQ(r.text, "state not managed for field `db` on command `sync_status`");
}

}  // namespace
}  // namespace mirvak::commands
