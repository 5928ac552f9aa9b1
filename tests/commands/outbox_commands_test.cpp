/*
 * Runs the outbox commands end to end through the program's dispatcher on a headless shell, over a
 * temporary store made fresh for each test. SetUp hands the store handle to the builder, installs
 * dispatch_command and builds the app. The helpers ok and rejected wrap invoke_payload and expect
 * success or refusal. set_status writes straight to outbox_entries to put entries in states the
 * commands do not produce here. Replies from outbox_list and outbox_stats are then checked field
 * by field, and key order is checked through keys_of.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/time.hpp"
#include "shell/headless/headless.hpp"
#include "store/db.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"
#include "support/temp_store.hpp"

namespace mirvak::commands {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;

// Returns the object's keys in the order ordered_json stored them, so comparing the result with
// ElementsAre checks the order in which a reply serialised its fields, not just that they are
// present.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The outbox commands through the program's dispatcher over a fresh store.
struct OutboxCommands : ::testing::Test {
  // Members initialise in declaration order, so temp_store must stay above db, which is taken from
  // it.
  test::TempStore temp_store;
  store::DbHandle db = temp_store.db();
  std::shared_ptr<shell::headless::HeadlessApp> app;

  void SetUp() override {
    shell::Builder builder;
    builder.manage(db);
    builder.command_handler(&dispatch_command);
    test::allow_pos_page(builder);
    app = shell::headless::build(builder, test::main_config("test.mirvak.pos", test::kPosPage));
  }

  // Answers the parsed reply; a rejection fails the test.
  ordered_json ok(const std::string& name, const std::string& payload_text) {
    // EXPECT_TRUE does not stop the test. A failed call yields a null json, so a caller such as
    // enqueue then throws from at("id") instead of reading a missing field.
    const auto r = app->invoke_payload(name, shell::Payload::from_json_text(payload_text));
    EXPECT_TRUE(r.ok) << name << " " << payload_text << ": " << r.text;
    return r.ok ? ordered_json::parse(r.text) : ordered_json();
  }
  std::string rejected(const std::string& name, const std::string& payload_text) {
    const auto r = app->invoke_payload(name, shell::Payload::from_json_text(payload_text));
    // The refusal text is returned so that tests can compare the exact message.
    EXPECT_FALSE(r.ok) << name << " " << payload_text << " was accepted: " << r.text;
    return r.text;
  }
  std::string enqueue(const std::string& request_text) {
    // Wraps the request under "request". For example, {"method":"POST","path":"/a"} is sent as
    // {"request":{"method":"POST","path":"/a"}}, and the new entry's id is returned.
    return ok("outbox_enqueue", R"({"request":)" + request_text + "}").at("id").get<std::string>();
  }
  void set_status(const std::string& id, const std::string& status) {
    // Holds the store lock only for this update, and binds status then id in placeholder order.
    // Going around the commands lets a test store any text, including a value like "bogus" that
    // outbox_list would refuse as a filter.
    auto conn = db->lock();
    conn->prepare("UPDATE outbox_entries SET status = ? WHERE id = ?").bind_all(status, id).run();
  }
  // outbox_list requires its arguments under "args"; a call without that key is refused, as
  // ListFiltersPagesAndRefuses shows.
  ordered_json list(const std::string& args_text) { return ok("outbox_list", R"({"args":)" + args_text + "}"); }
};

TEST_F(OutboxCommands, EnqueueRepliesInRecordOrderAndListShowsTheEntry) {
  const auto reply = ok("outbox_enqueue",
                        R"({"request":{"method":"patch","path":"/api/orders/7","body":{"b":1,"a":{"d":1,"c":2}},
                            "headers":{"X-Till":"3"},"restaurant_id":"r-1","idempotency_key":"key-1"}})");
  // The enqueue reply carries only these four fields, in this order, and not the stored request.
  EXPECT_THAT(keys_of(reply), ElementsAre("id", "idempotency_key", "status", "queued_at"));
  EXPECT_EQ(reply["idempotency_key"], "key-1");
  EXPECT_EQ(reply["status"], "pending");
  // Only the length of the generated id is checked, since its value differs on each run.
  EXPECT_EQ(reply["id"].get<std::string>().size(), 36u);

  const auto entries = list("{}");
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_THAT(keys_of(e), ElementsAre("id", "idempotency_key", "method", "path", "body_json", "headers_json",
                                      "restaurant_id", "created_at", "attempts", "last_attempt_at",
                                      "next_attempt_at", "status", "last_error"));
  EXPECT_EQ(e["id"], reply["id"]);
  // The method is stored upper-cased: "patch" lists as "PATCH".
  EXPECT_EQ(e["method"], "PATCH");
  EXPECT_EQ(e["path"], "/api/orders/7");
  // The body is stored as compact text with keys sorted at every level: {"b":1,"a":{"d":1,"c":2}}
  // becomes {"a":{"c":2,"d":1},"b":1}.
  EXPECT_EQ(e["body_json"], R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(e["headers_json"], R"({"X-Till":"3"})");
  EXPECT_EQ(e["restaurant_id"], "r-1");
  // The time the enqueue reply reports is the entry's created_at.
  EXPECT_EQ(e["created_at"], reply["queued_at"]);
  // A new entry starts with no attempts and no error.
  EXPECT_EQ(e["attempts"], 0);
  EXPECT_TRUE(e["last_error"].is_null());
}

TEST_F(OutboxCommands, ArrayFormAndDefaults) {
  // The request may also be given as an array, read positionally as method then path.
  const auto id = ok("outbox_enqueue", R"({"request":["POST","/api/tickets"]})").at("id").get<std::string>();
  // outbox_list likewise accepts its arguments as an empty array.
  const auto entries = list("[]");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], id);
  // Without a body, the stored body text is the JSON literal null, while headers default to an
  // empty object.
  EXPECT_EQ(entries[0]["body_json"], "null");
  EXPECT_EQ(entries[0]["headers_json"], "{}");
  EXPECT_TRUE(entries[0]["restaurant_id"].is_null());
  EXPECT_EQ(entries[0]["idempotency_key"].get<std::string>().size(), 36u);  // made by the insert
}

TEST_F(OutboxCommands, ListFiltersPagesAndRefuses) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(enqueue(R"({"method":"POST","path":"/p)" + std::to_string(i) + R"("})"));
  // The four entries become pending, in_flight, synced and an unknown status, so each filter below
  // matches a known number of them.
  set_status(ids[1], "in_flight");
  set_status(ids[2], "synced");
  set_status(ids[3], "bogus");

  EXPECT_EQ(list("{}").size(), 4u);
  // An explicit null status means no filter, the same as leaving the key out.
  EXPECT_EQ(list(R"({"status":null})").size(), 4u);
  const auto in_flight = list(R"({"status":"in_flight"})");
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0]["id"], ids[1]);
  EXPECT_EQ(in_flight[0]["status"], "in_flight");
  // an unknown stored status lists as pending but is not matched by the filter
  const auto pending = list(R"({"status":"pending"})");
  // Only ids[0] matches, because the entry stored as "bogus" is left out even though it lists as
  // pending.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], ids[0]);
  // The array form passes the status positionally.
  EXPECT_EQ(list(R"(["synced"])").size(), 1u);

  // limit 0 returns nothing, and an offset equal to the entry count (4) is past the end.
  EXPECT_EQ(list(R"({"limit":0})").size(), 0u);
  EXPECT_EQ(list(R"({"offset":4})").size(), 0u);
  // Skipping one of the four and taking two gives two entries.
  EXPECT_EQ(list(R"({"limit":2,"offset":1})").size(), 2u);
  // The largest u64 is accepted as a limit and simply returns all four entries.
  EXPECT_EQ(list(R"({"limit":18446744073709551615})").size(), 4u);

  // Only the four known statuses are accepted as a filter, and the message lists them.
  EXPECT_EQ(rejected("outbox_list", R"({"args":{"status":"done"}})"),
            "invalid args `args` for command `outbox_list`: unknown variant `done`, expected one of `pending`, "
            "`in_flight`, `synced`, `failed`");
  // A negative limit is refused by the u64 decoding, not clamped to zero.
  EXPECT_EQ(rejected("outbox_list", R"({"args":{"limit":-1}})"),
            "invalid args `args` for command `outbox_list`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(rejected("outbox_list", "{}"), "command outbox_list missing required key args");
}

TEST_F(OutboxCommands, StatsCountEachStatus) {
  const auto empty = ok("outbox_stats", "{}");
  // With an empty store every count is zero and there is no oldest pending time; dump() also
  // checks the key order.
  EXPECT_EQ(empty.dump(), R"({"pending":0,"in_flight":0,"synced":0,"failed":0,"oldest_pending_created_at":null})");

  const auto a = enqueue(R"({"method":"POST","path":"/a"})");
  const auto b = enqueue(R"({"method":"POST","path":"/b"})");
  const auto c = enqueue(R"({"method":"POST","path":"/c"})");
  // This leaves a as the only pending entry, with b failed and c synced.
  set_status(b, "failed");
  set_status(c, "synced");
  const auto stats = ok("outbox_stats", "{}");
  EXPECT_THAT(keys_of(stats), ElementsAre("pending", "in_flight", "synced", "failed", "oldest_pending_created_at"));
  EXPECT_EQ(stats["pending"], 1);
  EXPECT_EQ(stats["failed"], 1);
  EXPECT_EQ(stats["synced"], 1);
  // Because a is the only pending entry, the oldest pending time must be a's created_at, which is
  // read from the last entry of the unfiltered list.
  EXPECT_EQ(stats["oldest_pending_created_at"], list("{}").back()["created_at"]);
  (void)a;
}

TEST_F(OutboxCommands, RetryMakesAnEntryPendingAgain) {
  const auto id = enqueue(R"({"method":"POST","path":"/a","idempotency_key":"same"})");
  set_status(id, "failed");
  // outbox_retry takes the id at the top level of the payload, not under "args", and answers the
  // text null.
  const auto r = app->invoke_payload("outbox_retry", shell::Payload::from_json_text(R"({"id":")" + id + R"("})"));
  EXPECT_EQ(r, (shell::Reply{true, "null"}));
  const auto entries = list(R"({"status":"pending"})");
  ASSERT_EQ(entries.size(), 1u);
  // Retrying keeps the entry's idempotency key.
  EXPECT_EQ(entries[0]["idempotency_key"], "same");

  EXPECT_EQ(rejected("outbox_retry", R"({"id":"missing"})"), "no outbox entry with id missing");
  // An empty id is refused with the same message form, ending after "id ".
  EXPECT_EQ(rejected("outbox_retry", R"({"id":""})"), "no outbox entry with id ");
}

TEST_F(OutboxCommands, RefusedRequestStoresNothing) {
  // A bare string is refused where the request record is expected.
  EXPECT_EQ(rejected("outbox_enqueue", R"({"request":"x"})"),
            R"(invalid args `request` for command `outbox_enqueue`: invalid type: string "x", expected struct EnqueueRequest)");
  // A field given twice is refused rather than the later value winning.
  EXPECT_EQ(rejected("outbox_enqueue", R"({"request":{"method":"POST","path":"/a","path":"/b"}})"),
            "invalid args `request` for command `outbox_enqueue`: duplicate field `path`");
  // Neither refused request left an entry behind.
  EXPECT_EQ(list("{}").size(), 0u);
}

}  // namespace
}  // namespace mirvak::commands
