/*
 * Exercises command dispatch at two levels. First, the program's dispatch_command runs over a
 * headless app, with or without a managed store, checking exact name matching, argument framing
 * errors, state lookup order and error-chain replies. Second, a hand-built CommandTable checks
 * parameter decoding order, optional arguments, reply serialisation, off-main-thread rows that run
 * one at a time in call order, and what destroying a table does to queued calls. Each fixture
 * fills a shell::Builder, installs a command handler and builds a HeadlessApp. Calls pass JSON
 * text so repeated keys reach the decoder, and the outbox pending count shows that a refused call
 * queued nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/outbox_commands.hpp"
#include "shell/headless/headless.hpp"
#include "store/db.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"
#include "support/temp_store.hpp"

namespace mirvak::shell {
// gtest finds this overload by argument-dependent lookup, so it must sit in Reply's namespace;
// failure messages then show "ok <text>" or "err <text>" instead of raw bytes.
inline void PrintTo(const Reply& r, std::ostream* os) { *os << (r.ok ? "ok " : "err ") << r.text; }
}  // namespace mirvak::shell

namespace mirvak::commands {
namespace {

using shell::Reply;
using shell::headless::HeadlessApp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every app here uses the same application id and the page that test::allow_pos_page admits, so
// calls from kPosPage are accepted.
shell::AppConfig test_config() { return test::main_config("test.mirvak.pos", test::kPosPage); }

// The ok and err helpers build the expected Reply for EXPECT_EQ, which compares the flag and the
// text together.
Reply ok(std::string text) { return Reply{true, std::move(text)}; }
Reply err(std::string text) { return Reply{false, std::move(text)}; }

// The program's dispatcher over a fresh store (or none).
struct DispatcherFixture : ::testing::Test {
  // The temporary store owns the database files, and build takes its handle from it only when a
  // store is wanted.
  test::TempStore temp_store;
  store::DbHandle db;
  std::shared_ptr<HeadlessApp> app;

  // Passing false leaves no store managed, so every command that asks for its db state fails; the
  // NoStore suite relies on this. The handler and the page rule must be registered before
  // shell::headless::build.
  void build(bool with_db) {
    shell::Builder builder;
    if (with_db) {
      db = temp_store.db();
      builder.manage(db);
    }
    builder.command_handler(&dispatch_command);
    test::allow_pos_page(builder);
    app = shell::headless::build(builder, test_config());
  }

  // The call with the payload exactly as this text (repeats kept).
  Reply call(const std::string& name, const std::string& payload_text) {
    // The payload is built from the raw text rather than a parsed object, so duplicate members
    // survive and the decoder's own duplicate and last-wins rules can be tested.
    return app->invoke_payload(name, shell::Payload::from_json_text(payload_text));
  }

  // Reads the "pending" member of the outbox_stats reply. Tests call it after refused calls, and a
  // value of 0 shows that no entry was queued.
  std::int64_t pending() {
    auto r = call("outbox_stats", "{}");
    EXPECT_TRUE(r.ok) << r.text;
    return nlohmann::json::parse(r.text).at("pending").get<std::int64_t>();
  }
};

struct Dispatcher : DispatcherFixture {
  void SetUp() override { build(true); }
};

TEST_F(Dispatcher, TableHoldsTheOutboxCommands) {
  // Each outbox command name must have a row in the program's command_table().
  for (const char* name : {"outbox_enqueue", "outbox_list", "outbox_stats", "outbox_retry"})
    EXPECT_TRUE(command_table().contains(name)) << name;
}

TEST_F(Dispatcher, NamesMatchWholeAndCaseSensitive) {
  // Every near miss must fail: case changes, leading or trailing spaces, a prefix, an extension
  // and the empty name. The last entry has length 13, so its trailing NUL is part of the name, and
  // a lookup that stopped at the NUL would wrongly match.
  for (const std::string& name : std::vector<std::string>{"App_info", "app_info ", "app", "Outbox_stats", "outbox_stats ", " outbox_stats", "outbox_stat",
        "outbox_statsx", "OUTBOX_STATS", "", std::string("outbox_stats\0", 13)}) {
    // The error text repeats the name exactly as it was sent, spaces and NUL included.
    EXPECT_EQ(app->invoke(name), err("Command " + name + " not found")) << name;
  }
  // The exact name succeeds, which shows that the failures above come from matching and not from
  // the command itself.
  EXPECT_TRUE(app->invoke("outbox_stats").ok);
}

TEST_F(Dispatcher, UnknownNameIsLeftToTheShell) {
  bool answered = false;
  // The call is built by hand with an empty payload and window "main", and its responder only
  // records whether it was invoked.
  shell::CommandCall c{"app", shell::Payload(), "main", "", "",
                       shell::Responder([&](shell::Reply) { answered = true; })};
  // dispatch_command returns false for a name it does not know and does not answer, so the
  // "Command ... not found" reply seen above comes from the shell.
  EXPECT_FALSE(dispatch_command(*app, c));
  EXPECT_FALSE(answered);
}

struct FramingCase {
  const char* command;
  const char* payload;  // JSON text
  const char* reply;    // the rejection text
};
// Lets gtest name each parameterised case by its command and payload text in failure output.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.command << " " << c.payload; }

class ArgumentFraming : public DispatcherFixture, public ::testing::WithParamInterface<FramingCase> {
  void SetUp() override { build(true); }
};

// Each case must be rejected with the exact decoder text. The later pending() check shows that
// outbox_enqueue never ran.
TEST_P(ArgumentFraming, RefusesBeforeTheCommandRuns) {
  const auto& c = GetParam();
  EXPECT_EQ(call(c.command, c.payload), err(c.reply));
  EXPECT_EQ(pending(), 0);  // nothing was queued
}

// Top-level keys are matched case-sensitively, so "Request" counts as missing. Array and null
// payloads have no keys. Inside the argument, the struct accepts an array form whose expected
// length is stated, unsigned fields reject negatives and fractions, and unknown status variants
// list the accepted ones.
INSTANTIATE_TEST_SUITE_P(
    Texts, ArgumentFraming,
    ::testing::Values(
        FramingCase{"outbox_enqueue", "{}", "command outbox_enqueue missing required key request"},
        FramingCase{"outbox_enqueue", R"({"Request":{"method":"POST","path":"/a"}})",
                    "command outbox_enqueue missing required key request"},
        // a payload that is no object has no keys
        FramingCase{"outbox_enqueue", R"([{"method":"POST","path":"/a"}])",
                    "command outbox_enqueue missing required key request"},
        FramingCase{"outbox_enqueue", "null", "command outbox_enqueue missing required key request"},
        FramingCase{"outbox_list", "{}", "command outbox_list missing required key args"},
        FramingCase{"outbox_retry", R"({"args":{}})", "command outbox_retry missing required key id"},
        FramingCase{"outbox_enqueue", R"({"request":"x"})",
                    R"(invalid args `request` for command `outbox_enqueue`: invalid type: string "x", expected struct EnqueueRequest)"},
        FramingCase{"outbox_enqueue", R"({"request":null})",
                    "invalid args `request` for command `outbox_enqueue`: invalid type: null, expected struct EnqueueRequest"},
        FramingCase{"outbox_enqueue", R"({"request":{"method":"POST"}})",
                    "invalid args `request` for command `outbox_enqueue`: missing field `path`"},
        FramingCase{"outbox_enqueue", R"({"request":{"method":"POST","path":"/a","body":{},"body":[]}})",
                    "invalid args `request` for command `outbox_enqueue`: duplicate field `body`"},
        FramingCase{"outbox_enqueue", R"({"request":["POST"]})",
                    "invalid args `request` for command `outbox_enqueue`: invalid length 1, expected struct EnqueueRequest with 6 elements"},
        FramingCase{"outbox_list", R"({"args":null})",
                    "invalid args `args` for command `outbox_list`: invalid type: null, expected struct OutboxListArgs"},
        FramingCase{"outbox_list", R"({"args":{"limit":-1}})",
                    "invalid args `args` for command `outbox_list`: invalid value: integer `-1`, expected u64"},
        FramingCase{"outbox_list", R"({"args":{"offset":2.5}})",
                    "invalid args `args` for command `outbox_list`: invalid type: floating point `2.5`, expected u64"},
        FramingCase{"outbox_list", R"({"args":{"status":"done"}})",
                    "invalid args `args` for command `outbox_list`: unknown variant `done`, expected one of `pending`, `in_flight`, `synced`, `failed`"},
        FramingCase{"outbox_list", R"({"args":[null,1,2,3]})",
                    "invalid args `args` for command `outbox_list`: invalid length 4, expected fewer elements in array"},
        FramingCase{"outbox_retry", R"({"id":5})",
                    "invalid args `id` for command `outbox_retry`: invalid type: integer `5`, expected a string"},
        FramingCase{"outbox_retry", R"({"id":null})",
                    "invalid args `id` for command `outbox_retry`: invalid type: null, expected a string"},
        FramingCase{"outbox_retry", R"({"id":{"id":"x"}})",
                    "invalid args `id` for command `outbox_retry`: invalid type: map, expected a string"}));

TEST_F(Dispatcher, BytesPayloadNamesCommandAndKey) {
  // A bytes payload carries no keys, so any command that reads an argument refuses it, and the
  // error names both the command and the key it wanted.
  const auto bytes = shell::Payload::from_bytes({1, 2, 3});
  EXPECT_EQ(app->invoke_payload("outbox_enqueue", bytes),
            err("command outbox_enqueue expected a value for key request but the IPC call used a bytes payload"));
  EXPECT_EQ(app->invoke_payload("outbox_retry", bytes),
            err("command outbox_retry expected a value for key id but the IPC call used a bytes payload"));
  // a command that reads no argument does not look at the payload
  EXPECT_TRUE(app->invoke_payload("outbox_stats", bytes).ok);
}

TEST_F(Dispatcher, TooDeepAPayloadIsRefusedAsInvalidArgs) {
  // 200 nested arrays go deeper than the decoder allows, and the refusal is reported as an invalid
  // argument rather than a crash. pending() then confirms nothing was queued.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(call("outbox_enqueue", R"({"request":)" + deep + "}"),
            err("invalid args `request` for command `outbox_enqueue`: recursion limit exceeded"));
  EXPECT_EQ(pending(), 0);
}

TEST_F(Dispatcher, ExtraTopLevelMembersAreIgnored) {
  // Unknown top-level members are skipped, even when they repeat, and only "args" is decoded. An
  // empty list answers "[]".
  auto r = call("outbox_list", R"({"foo":1,"args":{},"bar":{"x":[1,2]},"foo":"again"})");
  EXPECT_EQ(r, ok("[]"));
  r = call("outbox_stats", R"({"anything":true})");
  EXPECT_TRUE(r.ok) << r.text;
}

TEST_F(Dispatcher, TopLevelKeysAreReadLikeAParsedObject) {
  // Top-level members are looked up by key: of a repeated key the last one counts.
  EXPECT_EQ(call("outbox_list", R"({"args":{"limit":"x"},"args":{}})"), ok("[]"));
  // With the invalid value repeated last, it is the one decoded, so the call fails where the
  // previous one succeeded.
  EXPECT_EQ(call("outbox_list", R"({"args":{},"args":{"limit":-1}})"),
            err("invalid args `args` for command `outbox_list`: invalid value: integer `-1`, expected u64"));
}

TEST_F(Dispatcher, CommandFailureAnswersItsErrorChain) {
  // A failing command replies with its error text. For an unknown id, that text names the id.
  EXPECT_EQ(call("outbox_retry", R"({"id":"nope"})"), err("no outbox entry with id nope"));

  // Both enqueues share idempotency_key "k". The second breaks the store's uniqueness rule, and
  // its reply carries the insert failure text with the store's UNIQUE message.
  const auto first = call("outbox_enqueue", R"({"request":{"method":"POST","path":"/a","idempotency_key":"k"}})");
  ASSERT_TRUE(first.ok) << first.text;
  const auto second = call("outbox_enqueue", R"({"request":{"method":"POST","path":"/b","idempotency_key":"k"}})");
  EXPECT_FALSE(second.ok);
  EXPECT_THAT(second.text, StartsWith("insert into outbox_entries failed: "));
  EXPECT_THAT(second.text, HasSubstr("UNIQUE"));
  // Only the first request stayed queued.
  EXPECT_EQ(pending(), 1);
}

struct NoStore : DispatcherFixture {
  void SetUp() override { build(false); }
};

TEST_F(NoStore, MissingStateNamesKeyAndCommandAndComesFirst) {
  // With no store managed, each outbox command fails on its db state. The error names the field
  // and the command.
  EXPECT_EQ(app->invoke("outbox_stats"), err("state not managed for field `db` on command `outbox_stats`"));
  // the state is obtained before the (missing) argument
  EXPECT_EQ(app->invoke("outbox_list"), err("state not managed for field `db` on command `outbox_list`"));
  // Even a request that would fail decoding reports the missing state, because state is resolved
  // before any argument.
  EXPECT_EQ(call("outbox_enqueue", R"({"request":"x"})"),
            err("state not managed for field `db` on command `outbox_enqueue`"));
}

// ---------------------------------------------------------------- the table machinery

struct Counter {
  // A managed state object whose value counts how many times a handler body ran.
  int value = 0;
};

struct TableFixture : ::testing::Test {
  // The table is declared before app, so members are destroyed in reverse order: app goes first
  // while the handler's table is still alive.
  CommandTable table;
  std::vector<std::string> ran;
  std::shared_ptr<HeadlessApp> app;

  void build(bool with_counter) {
    shell::Builder builder;
    if (with_counter) builder.manage(std::make_shared<Counter>());
    // The captured this lets the handler reach the table, so rows can be added to the table before
    // build.
    builder.command_handler([this](shell::AppHandle& a, shell::CommandCall& c) { return table.dispatch(a, c); });
    test::allow_pos_page(builder);
    app = shell::headless::build(builder, test_config());
  }
  Reply call(const std::string& name, const std::string& payload_text) {
    return app->invoke_payload(name, shell::Payload::from_json_text(payload_text));
  }

  // The answers of calls sent with send(), in the order they came: "{tag}" or "{tag} failed".
  std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();
  // Dispatches without waiting; answers whether the call was answered before dispatch returned.
  bool send(CommandTable& t, const std::string& name, const std::string& payload_text, std::string tag) {
    // The responder records the tag, adding " failed" when the reply is an error, in the order
    // answers arrive.
    shell::CommandCall c{name, shell::Payload::from_json_text(payload_text), "main", test::kPosPage, "",
                         shell::Responder([log = answers, tag = std::move(tag)](Reply r) {
                           log->push_back(r.ok ? tag : tag + " failed");
                         })};
    // A known name is always taken by dispatch. answered() then tells whether the reply came
    // before dispatch returned, or is still pending on a worker.
    EXPECT_TRUE(t.dispatch(*app, c));
    return c.responder.answered();
  }
};

TEST_F(TableFixture, ParametersInOrderFirstFailureAnswersAndNothingRuns) {
  // with() lists the parameter sources in order: the app handle, a managed state, then two keyed
  // arguments. The handler receives them in the same order and types.
  table.add("four", with(app_handle, state<Counter>("counter"), arg<std::string>("a"), arg<std::uint16_t>("b")),
            [this](shell::AppHandle& a, const std::shared_ptr<Counter>& counter, const std::string& x,
                   std::uint16_t y) {
              ++counter->value;
              ran.push_back(a.config().product_name + ":" + x + ":" + std::to_string(y));
            });
  build(true);

  // "b" is invalid too, but "a" is checked first and its absence is reported. Decoding follows the
  // declared order and stops at the first failure.
  EXPECT_EQ(call("four", R"({"b":"not a number"})"), err("command four missing required key a"));
  EXPECT_EQ(call("four", R"({"a":1})"), err("invalid args `a` for command `four`: invalid type: integer `1`, expected a string"));
  EXPECT_EQ(call("four", R"({"a":"x"})"), err("command four missing required key b"));
  // 70000 exceeds the u16 maximum of 65535, so "b" fails even though "a" is now valid. Payload key
  // order does not matter.
  EXPECT_EQ(call("four", R"({"b":70000,"a":"x"})"),
            err("invalid args `b` for command `four`: invalid value: integer `70000`, expected u16"));
  // None of the failed calls reached the handler.
  EXPECT_TRUE(ran.empty());

  // A handler that returns nothing answers "null".
  EXPECT_EQ(call("four", R"({"b":7,"a":"x"})"), ok("null"));
  EXPECT_EQ(ran, std::vector<std::string>{"Mirvak POS:x:7"});
  // The handler received the same shared Counter that the app manages.
  EXPECT_EQ(app->state<Counter>()->value, 1);
}

TEST_F(TableFixture, StateComesBeforeArguments) {
  table.add("needs_state", with(state<Counter>("counter"), arg<std::string>("a")),
            [this](const std::shared_ptr<Counter>&, const std::string&) { ran.push_back("ran"); });
  build(false);
  // The counter state is not managed. Its error wins even though the required "a" argument is also
  // missing.
  EXPECT_EQ(call("needs_state", "{}"), err("state not managed for field `counter` on command `needs_state`"));
  EXPECT_TRUE(ran.empty());
}

TEST_F(TableFixture, OptionalArgumentsAbsentOrNull) {
  // An optional argument yields nullopt when the key is absent or null. An empty string is still a
  // value.
  table.add("opt", with(optional_arg<std::string>("restaurantId")), [](const std::optional<std::string>& id) {
    return nlohmann::ordered_json(id ? *id : "<none>");
  });
  build(true);
  EXPECT_EQ(call("opt", "{}"), ok(R"("<none>")"));
  EXPECT_EQ(call("opt", R"({"restaurantId":null})"), ok(R"("<none>")"));
  EXPECT_EQ(call("opt", R"({"restaurantId":""})"), ok(R"("")"));
  EXPECT_EQ(call("opt", R"({"restaurantId":"r-12"})"), ok(R"("r-12")"));
  // A present value of the wrong type is still an error, not treated as absent.
  EXPECT_EQ(call("opt", R"({"restaurantId":12})"),
            err("invalid args `restaurantId` for command `opt`: invalid type: integer `12`, expected a string"));
  // A bytes payload is refused even for an optional argument, because the key cannot be looked up.
  EXPECT_EQ(app->invoke_payload("opt", shell::Payload::from_bytes({})),
            err("command opt expected a value for key restaurantId but the IPC call used a bytes payload"));
}

TEST_F(TableFixture, RepliesAndErrors) {
  // The handler's return value is serialised as the reply text, so negating false answers "true".
  table.add("flag", with(arg<bool>("enabled")), [](bool enabled) { return !enabled; });
  table.add("record", with(), [] {
    // ordered_json keeps insertion order, and the reply text keeps it too: zeta, alpha, mid.
    nlohmann::ordered_json r;
    r["zeta"] = 1;
    r["alpha"] = nlohmann::ordered_json::array({"b", "a"});
    r["mid"] = nullptr;
    return r;
  });
  table.add("boom", with(), []() -> nlohmann::ordered_json {
    // A core::Error with nested causes answers each message joined by ": ", outermost first.
    throw core::Error("outer failed", core::Error::with_cause("middle", "root cause"));
  });
  // A standard exception answers its what() text.
  table.add("plain_throw", with(), []() -> int { throw std::runtime_error("plain"); });
  build(true);

  EXPECT_EQ(call("flag", R"({"enabled":false})"), ok("true"));
  EXPECT_EQ(call("flag", R"({"enabled":"yes"})"),
            err(R"(invalid args `enabled` for command `flag`: invalid type: string "yes", expected a boolean)"));
  EXPECT_EQ(call("record", "{}"), ok(R"({"zeta":1,"alpha":["b","a"],"mid":null})"));
  EXPECT_EQ(call("boom", "{}"), err("outer failed: middle: root cause"));
  EXPECT_EQ(call("plain_throw", "{}"), err("plain"));
}

TEST_F(TableFixture, OffMainThreadRowsDecodeOnTheCallerAndAnswerOnTheMainThread) {
  std::atomic<int> runs{0};
  std::atomic<bool> ran_on_main{true};
  // Off-main-thread rows decode arguments on the calling thread, then run the body elsewhere. The
  // body records whether it saw the main thread.
  table.add_off_main_thread("slow", with(arg<std::string>("a")), [&](const std::string& a) {
    runs++;
    ran_on_main = app->on_main_thread();
    if (a == "fail") throw core::Error::with_cause("outer", "cause");
    return nlohmann::ordered_json{{"z", 1}, {"a", a}};
  });
  table.add_off_main_thread("nothing", with(), [] {});
  build(false);

  // call() returns once the reply arrives, and the reply keeps the returned object's member order.
  EXPECT_EQ(call("slow", R"({"a":"x"})"), ok(R"({"z":1,"a":"x"})"));
  EXPECT_FALSE(ran_on_main.load());
  EXPECT_EQ(call("slow", R"({"a":"fail"})"), err("outer: cause"));
  EXPECT_EQ(call("nothing", "{}"), ok("null"));
  EXPECT_EQ(call("slow", R"({"a":1})"),
            err("invalid args `a` for command `slow`: invalid type: integer `1`, expected a string"));
  // Only the "x" and "fail" calls entered the body; "nothing" does not count, and the undecodable
  // call never started.
  EXPECT_EQ(runs.load(), 2) << "an argument that does not decode starts nothing";
}

TEST_F(TableFixture, OffMainThreadRowsRunOneAtATimeInCallOrderWhileTheMainThreadAnswers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> running{0}, most_at_once{0};
  // Each run records its start order and keeps a running count, so overlapping runs would push
  // most_at_once above 1.
  table.add_off_main_thread("device", with(arg<int>("n")), [&, released](int n) {
    {
      std::lock_guard lock(mutex);
      started.push_back(n);
    }
    const int now = ++running;
    // Raises most_at_once to now unless a higher value is already stored. On a failed exchange,
    // compare_exchange_weak reloads seen, and the loop ends once seen is at least now.
    for (int seen = most_at_once; seen < now && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    if (n == 0) released.wait();  // the first waits on a device until the test lets it go
    // The pause keeps every run busy long enough that a second run started in parallel would be
    // caught overlapping.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    // Device 3 fails to show that one failure neither stops the queue nor changes the order of
    // later answers.
    if (n == 3) throw core::Error("device 3 failed");
  });
  table.add("quick", with(), [] { return true; });
  build(false);
  auto started_now = [&] {
    std::lock_guard lock(mutex);
    return started;
  };

  // None of the six device calls is answered before its dispatch returns; each one is queued or
  // running.
  for (int n = 0; n < 6; ++n)
    EXPECT_FALSE(send(table, "device", R"({"n":)" + std::to_string(n) + "}", "device " + std::to_string(n)));
  // Waits until device 0 has started and is blocked on the released future.
  ASSERT_TRUE(app->wait_for([&] { return !started_now().empty(); }));
  // While the first waits, a main-thread row answers before its dispatch returns ...
  EXPECT_TRUE(send(table, "quick", "{}", "quick"));
  // ... and the later device calls wait their turn.
  app->wait_for([&] { return started_now().size() > 1; }, std::chrono::milliseconds(300));
  EXPECT_EQ(started_now(), std::vector<int>{0}) << "a later call started while the first was running";

  // Releasing device 0 lets the queue drain. Seven answers are expected: quick plus six devices.
  release.set_value();
  ASSERT_TRUE(app->wait_for([&] { return answers->size() == 7; }, std::chrono::seconds(10)));
  EXPECT_EQ(started_now(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most_at_once.load(), 1);
  // quick answered while device 0 was blocked, then the devices answered in call order, with
  // device 3 marked failed.
  EXPECT_EQ(*answers, (std::vector<std::string>{"quick", "device 0", "device 1", "device 2", "device 3 failed",
                                                "device 4", "device 5"}));
}

TEST_F(TableFixture, DestroyingATableDropsItsWaitingCallsAndDoesNotWaitForTheRunningOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  // Owned through unique_ptr so the test can destroy the table while a call is still running.
  auto own = std::make_unique<CommandTable>();
  own->add_off_main_thread("device", with(), [&runs, released] {
    ++runs;
    released.wait();
  });
  build(false);

  // Three calls are queued: the first runs and blocks on released, and the other two wait behind
  // it.
  for (int n = 0; n < 3; ++n) send(*own, "device", "{}", "device " + std::to_string(n));
  ASSERT_TRUE(app->wait_for([&] { return runs > 0; }));
  // The program's end: the running call still waits on its device.
  auto destroyed = std::async(std::launch::async, [&] { own.reset(); });
  const bool returned = destroyed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The running call is released whatever happened, so it can finish even when the reset is still
  // stuck.
  release.set_value();
  ASSERT_TRUE(returned) << "destroying the table waited for the running call";

  // The running call ends and answers; the waiting ones never run.
  ASSERT_TRUE(app->wait_for([&] { return !answers->empty(); }));
  // A predicate that is never true turns this into a 300 ms pause, leaving time for any wrongly
  // run waiting call to answer.
  app->wait_for([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(*answers, std::vector<std::string>{"device 0"});
}

// Adding a name twice throws std::logic_error, and the first row stays the only one.
TEST(CommandTableRows, ANameIsRegisteredOnce) {
  CommandTable t;
  t.add("x", with(), [] {});
  EXPECT_THROW(t.add("x", with(), [] {}), std::logic_error);
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace mirvak::commands
