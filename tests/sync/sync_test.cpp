/*
 * Drives the outbox sync daemon against a local fake cloud and a temporary store, checking the
 * HTTP request each entry becomes, how each reply or failure is written back to its row, which
 * entries a pass picks, and what the sync_state row, the status event, the health event and the
 * tray tooltip show afterwards, along with the hourly purge and the run loop's timing. Each daemon
 * is built from the fixture's options, so its wall clock and monotonic clock are the fixture's
 * atomics and move only when a test moves them. Entries go in through enqueue and are sometimes
 * edited with raw SQL or blocked with SQLite triggers. pass or cycle then runs the daemon to
 * completion on the runtime, and the tests inspect the rows, the requests the cloud received, the
 * recording sink and the captured log.
 */
#include "sync/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/build_settings.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/db.hpp"
#include "store/outbox.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_store.hpp"
#include "sync/health.hpp"
#include "test_support.hpp"

namespace mirvak::sync {
namespace {

using namespace std::chrono_literals;
using core::TimePoint;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test::FakeCloud;
using test::Received;
using test::Reply;

// Collects the keys in the order the ordered_json holds them, so a test can check the field order
// of an event exactly as it was sent.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// One stored row, as raw column texts.
struct Stored {
  // Status text exactly as stored; the tests see pending, in_flight, synced and failed.
  std::string status;
  // Recorded failures; a successful delivery leaves it at 0, and each recorded failure raises it
  // by one.
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  // Stored time text of the next due moment; an entry whose value is NULL is still picked as due,
  // as the batch test shows.
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> synced_at;
  // Body of a successful reply, kept whole however long it is.
  std::optional<std::string> server_response;
};

// The single sync_state row with id 1; online is read as the raw integer column.
struct StateRow {
  std::int64_t online = 0;
  std::optional<std::string> last_online_at, last_offline_at, last_successful_sync_at, last_attempt_at,
      last_error;
};

// A store, the health state, a sink standing for the pages and the tray icon, a runtime and a
// fake cloud. Time is the test's: the wall clock and the monotonic clock only move when told.
class SyncTest : public ::testing::Test {
 protected:
  // Gives the test its own environment; SetUp points MIRVAK_CLOUD_URL at the fake cloud through
  // it.
  test::PrivateHome home;
  mirvak::test::TempStore temp_store;
  store::DbHandle db = temp_store.db();
  // Shared with each daemon the fixture builds; tests read its snapshot to see what it took in,
  // whether or not a health event went out.
  std::shared_ptr<HealthHandle> health = std::make_shared<HealthHandle>();
  std::shared_ptr<mirvak::test::RecordingSink> sink = std::make_shared<mirvak::test::RecordingSink>();
  std::unique_ptr<FakeCloud> cloud;
  std::mutex replies_mutex;
  // Looked up by the full request target, query included.
  std::map<std::string, Reply> replies;  // by request target; 200 "ok" otherwise
  // Atomic because the daemon reads it through the clock option while running on the runtime,
  // while the test thread moves it with advance.
  std::atomic<TimePoint> now{core::from_utc(2025, 3, 1, 9, 0, 0)};
  // Fed to the daemon as its monotonic clock; only the purge test stores new values, and the loop
  // test replaces the option entirely.
  std::atomic<std::chrono::steady_clock::time_point> mono{std::chrono::steady_clock::time_point{} + 1000h};
  // Stopped in TearDown, so loops started with start_sync_daemon end before the fixture's store
  // and cloud are destroyed.
  core::Runtime rt;

  // Proxies are bypassed so requests to the local cloud go direct, and the log is cleared so each
  // test's take sees only its own lines.
  void SetUp() override {
    test::bypass_proxies();
    test::capture_log().clear();
    // The handler takes replies_mutex because reply() may change the map while the cloud is
    // answering a request.
    cloud = std::make_unique<FakeCloud>([this](const Received& r) {
      std::lock_guard lock(replies_mutex);
      const auto it = replies.find(r.target);
      return it == replies.end() ? Reply{} : it->second;
    });
    home.set("MIRVAK_CLOUD_URL", cloud->base());
  }
  void TearDown() override { rt.stop(); }

  void reply(const std::string& target, Reply r) {
    std::lock_guard lock(replies_mutex);
    replies[target] = std::move(r);
  }

  // The 100 ms interval matters only to loops started with start_sync_daemon; pass and cycle run
  // once and return.
  SyncOptions options() {
    SyncOptions o;
    o.interval = 100ms;
    o.clock = [this] { return now.load(); };
    o.monotonic = [this] { return mono.load(); };
    return o;
  }
  // Every daemon shares the fixture's sink, health state and store, so rows and events written by
  // one daemon are visible to the next.
  std::unique_ptr<SyncDaemon> daemon(SyncOptions o) {
    return std::make_unique<SyncDaemon>(sink, health, db, std::move(o));
  }
  std::unique_ptr<SyncDaemon> daemon() { return daemon(options()); }
  // Runs a whole cycle (the pass, the sync_state row, events, tooltip and purge) and blocks until
  // it ends.
  void cycle(SyncDaemon& d) { test::await_on(rt, d.cycle()); }
  // Runs only the delivery step and returns how many entries ended up synced; for example it
  // returns 2 when two of nine replies are 2xx.
  std::size_t pass(SyncDaemon& d) { return test::await_on(rt, d.pass()); }
  // Moves only the wall clock; the monotonic clock stays put, so purge timing is not affected.
  void advance(std::chrono::nanoseconds by) { now.store(now.load() + by); }

  // With no time given the entry is created at now and is due at once; tests that need a definite
  // order pass distinct times.
  std::string enqueue(const std::string& method, const std::string& path, nlohmann::json body = {{"n", 1}},
                      std::map<std::string, std::string> headers = {}, std::optional<std::string> key = {},
                      std::optional<TimePoint> at = {}) {
    store::EnqueueRequest r;
    r.method = method;
    r.path = path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.idempotency_key = std::move(key);
    return store::outbox_insert(db, r, at.value_or(now.load())).id;
  }
  void exec(const std::string& sql) {
    auto conn = db->lock();
    conn->exec(sql);
  }
  // Reads raw column values by id, so tests see exactly what the daemon wrote.
  Stored stored(const std::string& id) {
    auto conn = db->lock();
    auto s = conn->prepare(
        "SELECT status, attempts, last_error, next_attempt_at, synced_at, server_response FROM outbox_entries "
        "WHERE id = ?");
    s.bind(1, id);
    EXPECT_TRUE(s.step()) << id;
    const auto row = s.row();
    return {row.text(0), row.int64(1), row.optional_text(2), row.optional_text(3), row.optional_text(4),
            row.optional_text(5)};
  }
  // Reads the single sync_state row as stored.
  StateRow state() {
    auto conn = db->lock();
    auto s = conn->prepare(
        "SELECT online, last_online_at, last_offline_at, last_successful_sync_at, last_attempt_at, last_error "
        "FROM sync_state WHERE id = 1");
    EXPECT_TRUE(s.step());
    const auto row = s.row();
    return {row.int64(0),         row.optional_text(1), row.optional_text(2),
            row.optional_text(3), row.optional_text(4), row.optional_text(5)};
  }
  // Events the fixture's sink received under that name, in arrival order.
  std::vector<ordered_json> events(const std::string& name) { return sink->events(name); }
  // What the icon has shown: the initial health tooltip it is built with, then each one sent.
  std::vector<std::string> tooltips() {
    // The first element is the starting tooltip; a list holding only that element means no tooltip
    // was ever sent.
    std::vector<std::string> shown{std::string(kStartingTooltip)};
    for (auto& tip : sink->tooltips(kTrayId)) shown.push_back(std::move(tip));
    return shown;
  }
  // Stored-time text of the current clock, for comparison with time columns written while the
  // clock stood still.
  std::string stamp() const { return core::to_stored_time(now.load()); }
};

// ---------------------------------------------------------------- the request on the wire

TEST_F(SyncTest, RequestCarriesTheProtocolHeadersTheSortedBodyAndTheExtraHeadersButNoExcludedOnes) {
  // The extra names differ in case from the daemon's own headers, to show that they join those
  // headers rather than replace them.
  const std::map<std::string, std::string> extra = {
      {"X-Trace-Id", "trace-7"},
      {"x-idempotency-key", "second-key"},
      {"X-MIRVAK-SOURCE", "second-source"},
      // The nine names that are never passed on, in assorted letter cases.
      {"TE", "excluded"},
      {"Host", "excluded.example"},
      {"UPGRADE", "excluded"},
      {"Connection", "excluded"},
      {"keep-Alive", "excluded"},
      {"content-TYPE", "text/excluded"},
      {"Content-Length", "12345"},
      {"Transfer-Encoding", "excluded"},
      {"proxy-authorization", "excluded"},
  };
  // The method goes in as lowercase post and arrives as POST; the body's keys are out of order at
  // every depth.
  const std::string id =
      enqueue("post", "/api/orders", nlohmann::json::parse(R"({"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":"é"}})"), extra,
              "key-1");
  {
    auto conn = db->lock();
    // Set directly in the row; the header checks below show that this value reaches no header.
    conn->prepare("UPDATE outbox_entries SET restaurant_id = 'restaurant-42' WHERE id = ?").bind_all(id).run();
  }
  auto d = daemon();
  EXPECT_EQ(pass(*d), 1u);

  const auto requests = cloud->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Received& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/orders");
  // The entry's own key comes first and the extra header's value second; the source header follows
  // the same order.
  EXPECT_THAT(r.values("X-Idempotency-Key"), ElementsAre("key-1", "second-key"));
  EXPECT_THAT(r.values("X-Mirvak-Source"), ElementsAre("desktop-sync", "second-source"));
  EXPECT_THAT(r.values("Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(r.values("X-Trace-Id"), ElementsAre("trace-7"));
  EXPECT_THAT(r.values("User-Agent"), ElementsAre("Mirvak POS Desktop/0.1.0"));
  // Host is the real host and port, not the excluded extra value.
  EXPECT_THAT(r.values("Host"), ElementsAre("127.0.0.1:" + std::to_string(cloud->port())));
  // Content-Length is taken from the body actually sent, not from the extra 12345.
  EXPECT_THAT(r.values("Content-Length"), ElementsAre(std::to_string(r.body.size())));
  for (const char* name : {"TE", "Upgrade", "Keep-Alive", "Transfer-Encoding", "Proxy-Authorization"})
    EXPECT_FALSE(r.has(name)) << name;
  for (const auto& h : r.headers) {
    EXPECT_THAT(h.value, Not(HasSubstr("excluded"))) << h.name;
    EXPECT_NE(h.value, "12345") << h.name;
    EXPECT_THAT(h.value, Not(HasSubstr("restaurant-42"))) << h.name;
  }
  // Object keys are sorted at every depth, array elements keep their order, and the non-ASCII
  // character is sent as is.
  EXPECT_EQ(r.body, R"({"a":{"c":"é","d":[3,{"y":2,"z":1}]},"b":1})");
  EXPECT_EQ(stored(id).status, "synced");
}

TEST_F(SyncTest, UnparsableBodyIsSentAsNullAndHeadersThatAreNoTextObjectAddNothing) {
  // a gets an unparsable body and an array of headers; b gets a headers object with one string
  // value and one number.
  const std::string a = enqueue("PUT", "/api/a");
  const std::string b = enqueue("DELETE", "/api/b");
  {
    auto conn = db->lock();
    conn->prepare("UPDATE outbox_entries SET body_json = '{\"broken\": ', headers_json = '[\"X-A\"]' WHERE id = ?")
        .bind_all(a)
        .run();
    conn->prepare("UPDATE outbox_entries SET headers_json = '{\"X-Ok\":\"1\",\"X-Num\":2}' WHERE id = ?")
        .bind_all(b)
        .run();
  }
  auto d = daemon();
  // A broken stored body does not block delivery; both entries count as synced.
  EXPECT_EQ(pass(*d), 2u);
  const auto requests = cloud->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "null");
  EXPECT_EQ(requests[1].method, "DELETE");
  // b's body is unaffected by its odd headers.
  EXPECT_EQ(requests[1].body, R"({"n":1})");
  // X-Ok is missing as well, so a single non-string value drops the whole headers object, not just
  // the bad value.
  for (const auto& r : requests) {
    EXPECT_FALSE(r.has("X-A"));
    EXPECT_FALSE(r.has("X-Ok"));
    EXPECT_FALSE(r.has("X-Num"));
  }
}

TEST_F(SyncTest, UrlIsTheBaseWithoutTrailingSlashesFollowedByThePath) {
  // Trailing slashes are stripped from the base, and the path is appended as is with no slash
  // added. A path without a leading slash therefore runs into the host name, and an empty base
  // yields the bare path.
  struct Case {
    std::string base, path, url;
  } cases[] = {
      {"https://api.example", "/api/orders", "https://api.example/api/orders"},
      {"https://api.example/", "/api/orders", "https://api.example/api/orders"},
      {"https://api.example///", "/api/orders", "https://api.example/api/orders"},
      {"https://api.example/v2/", "/api/orders", "https://api.example/v2/api/orders"},
      {"https://api.example", "api/orders", "https://api.exampleapi/orders"},
      {"", "/api/orders", "/api/orders"},
      {"https://api.example/", "/api/orders?x=a b", "https://api.example/api/orders?x=a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_cloud_url(c.base, c.path), c.url) << c.base << " + " << c.path;

  // And on the wire: a base ending in slashes reaches the path exactly once.
  ::setenv("MIRVAK_CLOUD_URL", (cloud->base() + "//").c_str(), 1);
  // The base set just above ends in two slashes.
  enqueue("PATCH", "/api/orders/7");
  auto d = daemon();
  EXPECT_EQ(pass(*d), 1u);
  ASSERT_EQ(cloud->count(), 1u);
  // The target carries exactly one slash before the path.
  EXPECT_EQ(cloud->requests()[0].target, "/api/orders/7");
  EXPECT_EQ(cloud->requests()[0].method, "PATCH");
}

TEST_F(SyncTest, CloudUrlComesFromTheEnvironmentUnchangedElseTheBuiltInOne) {
  ::setenv("MIRVAK_CLOUD_URL", "  http://x.example/ ", 1);
  // The value is returned untouched, leading spaces and trailing slash included.
  EXPECT_EQ(cloud_base_url(), "  http://x.example/ ");
  ::setenv("MIRVAK_CLOUD_URL", "\xff\xfe", 1);
  // For this value, as for an unset variable, the built-in URL is returned.
  EXPECT_EQ(cloud_base_url(), core::build::cloud_url);
  ::unsetenv("MIRVAK_CLOUD_URL");
  EXPECT_EQ(cloud_base_url(), core::build::cloud_url);
}

TEST_F(SyncTest, ClientSettings) {
  // Checks the fixed client settings: 30 s overall, 10 s to connect and 60 s of pool idle time.
  const auto o = sync_client_options();
  EXPECT_EQ(o.timeout, 30s);
  EXPECT_EQ(o.connect_timeout, std::optional<std::chrono::milliseconds>(10s));
  EXPECT_EQ(o.pool_idle_timeout, std::optional<std::chrono::seconds>(60s));
  EXPECT_EQ(o.user_agent, "Mirvak POS Desktop/0.1.0");
}

TEST_F(SyncTest, ExcludedHeaderNamesIgnoreAsciiCaseOnly) {
  // These names match in any letter case; names that only contain one of them, or extend one, such
  // as X-Host or tee, do not match, and neither does the empty name.
  for (const char* name : {"te", "TE", "Host", "upgrade", "CONNECTION", "Keep-Alive", "content-type",
                           "Content-Length", "transfer-encoding", "Proxy-Authorization"})
    EXPECT_TRUE(is_excluded_header(name)) << name;
  for (const char* name : {"tee", "X-Host", "Authorization", "Proxy-Authenticate", "Content-Encoding",
                           "Accept", ""})
    EXPECT_FALSE(is_excluded_header(name)) << name;
}

// ---------------------------------------------------------------- outcomes

TEST_F(SyncTest, OutcomesOfOnePassAreRecordedOnTheirEntries) {
  // A success body of 2000 bytes is stored whole, unlike error bodies, which are cut at 500.
  const std::string long_body(2000, 'x');
  struct Case {
    std::string path;
    Reply reply;
    std::string status;
    std::optional<std::string> last_error;
  };
  // Only 2xx replies count as synced. Every other status, 3xx included, leaves the entry pending
  // after one attempt. For 404, 401 and 499 the error text is the code, the reason phrase (empty
  // for 499, hence two spaces), a dash and the body. For 503, 429, 408 and 301 it is the code and
  // the body.
  const std::vector<Case> cases = {
      {"/ok", {201, "created"}, "synced", std::nullopt},
      {"/long", {200, long_body}, "synced", std::nullopt},
      {"/404", {404, "oops"}, "pending", "404 Not Found — oops"},
      {"/401", {401, ""}, "pending", "401 Unauthorized — "},
      {"/503", {503, "down"}, "pending", "503 down"},
      {"/429", {429, "slow down"}, "pending", "429 slow down"},
      {"/408", {408, "late"}, "pending", "408 late"},
      {"/301", {301, "moved"}, "pending", "301 moved"},
      {"/499", {499, "odd"}, "pending", "499  — odd"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    reply(cases[i].path, cases[i].reply);
    // Created 100 s, 99 s and so on before now, so all are due and the batch follows the order of
    // the cases.
    ids.push_back(enqueue("POST", cases[i].path, {{"n", i}}, {}, std::nullopt, now.load() - std::chrono::seconds(100 - i)));
  }
  auto d = daemon();
  // Only the 201 and the first 200 count.
  EXPECT_EQ(pass(*d), 2u);
  ASSERT_EQ(cloud->count(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Stored s = stored(ids[i]);
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(s.status, cases[i].status);
    EXPECT_EQ(s.last_error, cases[i].last_error);
    if (cases[i].status == "synced") {
      EXPECT_EQ(s.attempts, 0);
      EXPECT_EQ(s.synced_at, stamp());
      EXPECT_EQ(s.server_response, cases[i].reply.body);  // whole, however long
    } else {
      EXPECT_EQ(s.attempts, 1);
      // The first failure sets the next try 5 s after the current clock.
      EXPECT_EQ(s.next_attempt_at, core::to_stored_time(now.load() + 5s));
      EXPECT_EQ(s.synced_at, std::nullopt);
    }
  }
}

TEST_F(SyncTest, LongErrorBodiesAreCutAt500BytesOnACharacterBoundary) {
  const std::string a500(500, 'a');
  const std::string a499(499, 'a');
  // shorten_body leaves anything of 500 bytes or fewer unchanged; a longer body keeps at most 500
  // bytes, ends on a character boundary and gets an ellipsis.
  EXPECT_EQ(shorten_body(""), "");
  EXPECT_EQ(shorten_body(a500), a500);
  // 501 ASCII bytes: the first 500 are kept and the ellipsis is added.
  EXPECT_EQ(shorten_body(a500 + "b"), a500 + "…");
  // "é" takes bytes 499 and 500: the cut falls before it.
  EXPECT_EQ(shorten_body(std::string(498, 'a') + "é"), std::string(498, 'a') + "é");  // 500 bytes
  EXPECT_EQ(shorten_body(a499 + "é"), a499 + "…");  // 501 bytes, "é" on bytes 499 and 500
  // A four-byte character over bytes 498..501.
  EXPECT_EQ(shorten_body(std::string(498, 'a') + "😀"), std::string(498, 'a') + "…");
  // 496 plus 4 gives exactly 500 bytes, so the cut falls right after the character and the tail
  // goes.
  EXPECT_EQ(shorten_body(std::string(496, 'a') + "😀" + "tail"), std::string(496, 'a') + "😀" + "…");

  // On the wire: a 501-byte body of a 503.
  reply("/big", {503, a500 + "!"});
  const std::string id = enqueue("POST", "/big");
  auto d = daemon();
  pass(*d);
  // The stored error is the status code, a space and the cut body.
  EXPECT_EQ(stored(id).last_error, "503 " + a500 + "…");
}

TEST_F(SyncTest, BodiesThatAreNotUtf8AreStoredWithReplacementCharacters) {
  EXPECT_EQ(core::lossy_utf8("plain é"), "plain é");
  // Each spot the function cannot read becomes one replacement character; readable text passes
  // unchanged.
  EXPECT_EQ(core::lossy_utf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  reply("/bin", {500, "bad \xfe byte"});
  reply("/okbin", {200, "\x80ok"});
  const std::string bad = enqueue("POST", "/bin");
  // Created 1 ns later so it comes second in the batch; the advance below makes it due.
  const std::string ok = enqueue("POST", "/okbin", {{"n", 2}}, {}, std::nullopt, now.load() + 1ns);
  auto d = daemon();
  advance(1s);
  pass(*d);
  EXPECT_EQ(stored(bad).last_error, "500 bad \xEF\xBF\xBD byte");
  // A success body goes through the same replacement before it is stored.
  EXPECT_EQ(stored(ok).server_response, "\xEF\xBF\xBDok");
  // So that listing them still works.
  EXPECT_NO_THROW(for (const auto& e : store::outbox_list(db, {})) to_json(e).dump());
}

TEST_F(SyncTest, UnsupportedMethodIsNeverSentAndFollowsTheBackoff) {
  const std::string get = enqueue("get", "/api/orders");
  // Because enqueue uppercases the method, this lowercase one is written into the row afterwards
  // with SQL.
  const std::string lower = enqueue("POST", "/api/x", {{"n", 1}}, {}, std::nullopt, now.load() + 1ns);
  {
    auto conn = db->lock();
    conn->prepare("UPDATE outbox_entries SET method = 'post' WHERE id = ?").bind_all(lower).run();
  }
  // Makes the entry created 1 ns ahead due as well.
  advance(1s);
  auto d = daemon();
  // Neither entry reaches the cloud, so none counts as synced.
  EXPECT_EQ(pass(*d), 0u);
  EXPECT_EQ(cloud->count(), 0u);
  const Stored s = stored(get);
  EXPECT_EQ(s.last_error, "unsupported method: GET");
  EXPECT_EQ(s.status, "pending");
  EXPECT_EQ(s.attempts, 1);
  // An unsupported method is recorded as a failure and gets the same 5 s backoff as a failed
  // reply.
  EXPECT_EQ(s.next_attempt_at, core::to_stored_time(now.load() + 5s));
  // The method is matched with its exact case, and the stored text appears unchanged in the error.
  EXPECT_EQ(stored(lower).last_error, "unsupported method: post");
}

TEST_F(SyncTest, TransportFailuresAreNetworkFailures) {
  const std::string id = enqueue("POST", "/api/orders");
  auto d = daemon();

  ::setenv("MIRVAK_CLOUD_URL", "", 1);  // every URL is the bare path, which the client refuses
  pass(*d);
  Stored s = stored(id);
  // The error is the network prefix followed by a non-empty detail from the client.
  EXPECT_THAT(s.last_error.value_or(""), StartsWith("network: "));
  EXPECT_GT(s.last_error.value_or("").size(), std::string("network: ").size());
  EXPECT_EQ(s.attempts, 1);

  ::setenv("MIRVAK_CLOUD_URL", ("http://127.0.0.1:" + std::to_string(test::closed_port())).c_str(), 1);
  // 10 s passes the 5 s backoff, so the entry is due again; nothing listens on the closed port.
  advance(10s);
  pass(*d);
  s = stored(id);
  EXPECT_THAT(s.last_error.value_or(""), StartsWith("network: "));
  // Each transport failure counts as one attempt.
  EXPECT_EQ(s.attempts, 2);

  // A header value HTTP does not allow makes the request invalid before anything is sent.
  const std::string bad = enqueue("POST", "/api/bad", {{"n", 1}}, {}, "line\r\nbreak");
  ::setenv("MIRVAK_CLOUD_URL", cloud->base().c_str(), 1);
  {
    auto conn = db->lock();
    // The first entry is taken out of the batch, so only the bad one is tried in this pass.
    conn->prepare("UPDATE outbox_entries SET status = 'failed' WHERE id = ?").bind_all(id).run();
  }
  pass(*d);
  EXPECT_THAT(stored(bad).last_error.value_or(""), StartsWith("network: "));
  // The bad request fails before any bytes reach the cloud.
  EXPECT_EQ(cloud->count(), 0u);
}

TEST_F(SyncTest, AnAnswerWhoseBodyIsCutShortCountsByItsStatusWithAnEmptyBody) {
  // The fields are status, body, delay, headers and the flag that cuts the body short.
  reply("/api/cut-ok", {200, "{\"partial", 0ms, {}, true});
  reply("/api/cut-503", {503, "down for", 0ms, {}, true});
  const std::string ok = enqueue("POST", "/api/cut-ok");
  const std::string down = enqueue("POST", "/api/cut-503", {{"n", 2}}, {}, std::nullopt, now.load() + 1ns);
  advance(1s);
  auto d = daemon();
  // The cut 200 still counts as synced; the cut 503 does not.
  EXPECT_EQ(pass(*d), 1u);
  Stored s = stored(ok);
  EXPECT_EQ(s.status, "synced");
  // The body that was cut short is stored as empty.
  EXPECT_EQ(s.server_response, "");
  EXPECT_EQ(s.attempts, 0);
  EXPECT_EQ(s.last_error, std::nullopt);
  s = stored(down);
  EXPECT_EQ(s.status, "pending");
  // The error is the status code followed by the empty body.
  EXPECT_EQ(s.last_error, "503 ");

  // The accepted write is not sent again.
  advance(1h);
  pass(*d);
  std::vector<std::string> targets;
  for (const auto& r : cloud->requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, ElementsAre("/api/cut-ok", "/api/cut-503", "/api/cut-503"));
}

TEST_F(SyncTest, AnEntryWhoseOutcomeCouldNotBeRecordedIsDueAgainAtTheNextPass) {
  struct Case {
    std::string path;
    Reply reply;
    std::string refused;  // which update the store refuses, once
    std::string status;
    std::int64_t attempts;
  };
  const std::vector<Case> cases = {
      {"/api/ok", {200, "ok"}, "NEW.status = 'synced'", "synced", 0},
      {"/api/down", {503, "down"}, "NEW.attempts > OLD.attempts", "pending", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    reply(c.path, c.reply);
    const std::string id = enqueue("POST", c.path, {{"n", 1}}, {}, "key" + c.path);
    // The trigger refuses only while the counter is positive and lowers it when it fires. The test
    // expects the second pass's update to go through, so each case is refused exactly once.
    exec("DROP TABLE IF EXISTS refusals; CREATE TABLE refusals(n INTEGER); INSERT INTO refusals VALUES (1);"
         "DROP TRIGGER IF EXISTS refuse_once;"
         "CREATE TRIGGER refuse_once BEFORE UPDATE ON outbox_entries WHEN " + c.refused +
         " AND (SELECT n FROM refusals) > 0 BEGIN UPDATE refusals SET n = n - 1;"
         " SELECT RAISE(FAIL, 'database or disk is full'); END;");
    // A fresh daemon for each case, since the previous case's daemon has already passed.
    auto d = daemon();
    const std::size_t before = cloud->count();
    pass(*d);
    EXPECT_EQ(cloud->count(), before + 1);
    // The delivery happened, but its outcome was never written, so the row stays in flight.
    EXPECT_EQ(stored(id).status, "in_flight");  // the refusal took

    // The clock has not moved: the entry is due at once, and delivered with its key.
    pass(*d);
    ASSERT_EQ(cloud->count(), before + 2);
    EXPECT_THAT(cloud->requests().back().values("X-Idempotency-Key"), ElementsAre("key" + c.path));
    const Stored s = stored(id);
    EXPECT_EQ(s.status, c.status);
    // A refused success retried ends with 0 attempts; a refused failure retried is recorded as one
    // attempt.
    EXPECT_EQ(s.attempts, c.attempts);
  }
  // Refused writes log nothing on the sync target.
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync), IsEmpty());
}

TEST_F(SyncTest, SpacesInThePathAndQueryGoAsPercent20AndNothingElseIsEncoded) {
  struct Case {
    std::string path, target;
  } cases[] = {
      {"/api/orders/a b?q=x y", "/api/orders/a%20b?q=x%20y"},
      {"/api/orders/%41 x?z=%2F&w=1", "/api/orders/%41%20x?z=%2F&w=1"},
  };
  // Each case gets a new entry and a new daemon; the last request received belongs to the current
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = enqueue("POST", c.path);
    auto d = daemon();
    EXPECT_EQ(pass(*d), 1u);
    // Only spaces change; escapes already in the path, such as %41 and %2F, go out as written.
    EXPECT_EQ(cloud->requests().back().target, c.target);
    EXPECT_EQ(stored(id).status, "synced");
  }
}

TEST_F(SyncTest, OnlySameHostTemporaryAndPermanentRedirectsAreFollowed) {
  // The same server and port under another host name, so a redirect to it does not count as same
  // host.
  const std::string other_host = "http://localhost:" + std::to_string(cloud->port());
  struct Case {
    std::string method, path;
    Reply reply;
    std::vector<std::string> targets;  // as they reach the cloud
    std::string status;
    std::optional<std::string> last_error;
  };
  // 307 and 308 to the same host and scheme are followed, with a relative or an absolute Location.
  // A 302, another host name, or a switch to https stops at the first reply, and that reply is
  // recorded as the failure.
  const std::vector<Case> cases = {
      {"POST", "/api/t", {307, "", 0ms, {{"Location", "/api/t2"}}}, {"/api/t", "/api/t2"}, "synced", std::nullopt},
      {"PATCH", "/api/p", {308, "", 0ms, {{"Location", cloud->base() + "/api/p2?x=1"}}}, {"/api/p", "/api/p2?x=1"},
       "synced", std::nullopt},
      {"POST", "/api/f", {302, "found", 0ms, {{"Location", "/api/f2"}}}, {"/api/f"}, "pending", "302 found"},
      {"PUT", "/api/o", {308, "moved", 0ms, {{"Location", other_host + "/api/o2"}}}, {"/api/o"}, "pending",
       "308 moved"},
      {"POST", "/api/s", {307, "tls", 0ms, {{"Location", "https://127.0.0.1:" + std::to_string(cloud->port()) + "/api/s2"}}},
       {"/api/s"}, "pending", "307 tls"},
      {"DELETE", "/api/loop", {307, "again", 0ms, {{"Location", "/api/loop"}}},
       std::vector<std::string>(6, "/api/loop"), "pending", "307 again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    reply(c.path, c.reply);
    const std::string id =
        enqueue(c.method, c.path, {{"n", 7}}, {{"X-Trace-Id", "t-1"}}, "key" + c.path);
    const std::size_t before = cloud->count();
    auto d = daemon();
    pass(*d);
    const auto requests = cloud->requests();
    // Exactly the expected requests are received for this case, no more and no fewer.
    ASSERT_EQ(requests.size(), before + c.targets.size());
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      const Received& r = requests[before + i];
      EXPECT_EQ(r.target, c.targets[i]);
      // Each followed request keeps the method, the body and every header of the first one.
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.body, R"({"n":7})");
      EXPECT_THAT(r.values("X-Idempotency-Key"), ElementsAre("key" + c.path));
      EXPECT_THAT(r.values("X-Mirvak-Source"), ElementsAre("desktop-sync"));
      EXPECT_THAT(r.values("Content-Type"), ElementsAre("application/json"));
      EXPECT_THAT(r.values("X-Trace-Id"), ElementsAre("t-1"));
    }
    const Stored s = stored(id);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.last_error, c.last_error);
  }
}

// ---------------------------------------------------------------- the batch

TEST_F(SyncTest, BatchTakesTheTenOldestDueEntries) {
  // One hour back, so each numbered entry is already due.
  const TimePoint t0 = now.load() - 1h;
  std::vector<std::string> keys;
  // Inserted newest first, so that only created_at gives the order.
  for (int i = 11; i >= 0; --i) {
    const std::string key = "key-" + std::to_string(i);
    enqueue("POST", "/api/orders", {{"i", i}}, {}, key, t0 + std::chrono::seconds(i));
  }
  // Older than all of them but not due, and one in every other status.
  const std::string later = enqueue("POST", "/api/later", {}, {}, "later", t0 - 1s);
  const std::string synced = enqueue("POST", "/api/s", {}, {}, "s", t0 - 2s);
  const std::string failed = enqueue("POST", "/api/f", {}, {}, "f", t0 - 3s);
  const std::string flying = enqueue("POST", "/api/i", {}, {}, "i", t0 - 4s);
  const std::string null_next = enqueue("POST", "/api/n", {}, {}, "null-next", t0 - 5s);
  exec("UPDATE outbox_entries SET next_attempt_at = '" + core::to_stored_time(now.load() + 1s) + "' WHERE id = '" +
       later + "'");
  exec("UPDATE outbox_entries SET status = 'synced' WHERE id = '" + synced + "'");
  exec("UPDATE outbox_entries SET status = 'failed' WHERE id = '" + failed + "'");
  exec("UPDATE outbox_entries SET status = 'in_flight' WHERE id = '" + flying + "'");
  // A NULL next attempt still counts as due; being the oldest pending entry, it comes first.
  exec("UPDATE outbox_entries SET next_attempt_at = NULL WHERE id = '" + null_next + "'");

  // The ten oldest due pending entries by creation time; key-9 to key-11 are left for a later
  // batch.
  const auto batch = store::outbox_due_batch(db, now.load(), 10);
  std::vector<std::string> got;
  for (const auto& e : batch) got.push_back(e.idempotency_key);
  EXPECT_THAT(got, ElementsAre("null-next", "key-0", "key-1", "key-2", "key-3", "key-4", "key-5", "key-6",
                               "key-7", "key-8"));

  auto d = daemon();
  // The daemon sends the same ten in the same order.
  EXPECT_EQ(pass(*d), 10u);
  std::vector<std::string> sent;
  for (const auto& r : cloud->requests()) sent.push_back(r.values("X-Idempotency-Key").at(0));
  EXPECT_EQ(sent, got);
  EXPECT_EQ(stored(later).status, "pending");
  // in_flight and failed entries are left as they were.
  EXPECT_EQ(stored(flying).status, "in_flight");
  EXPECT_EQ(stored(failed).status, "failed");
}

TEST_F(SyncTest, BatchQueryIsServedByThePendingIndex) {
  for (int i = 0; i < 50; ++i) enqueue("POST", "/api/orders", {{"i", i}});
  // Gives the planner statistics on the 50 rows, so the plan chosen reflects real data.
  exec("ANALYZE");
  // The statement the store runs for a due batch, caught as it starts; the store keeps it
  // prepared, so its text can be read afterwards.
  struct Started {
    sqlite3_stmt* statement = nullptr;
    int count = 0;
  } started;
  const auto trace = [](unsigned, void* context, void* statement, void*) {
    auto* seen = static_cast<Started*>(context);
    seen->statement = static_cast<sqlite3_stmt*>(statement);
    ++seen->count;
    return 0;
  };
  // Counts each statement that starts on this connection and keeps the last one; exactly one is
  // expected.
  sqlite3_trace_v2(db->lock()->raw(), SQLITE_TRACE_STMT, trace, &started);
  store::outbox_due_batch(db, now.load(), 10);
  auto conn = db->lock();
  // Tracing is removed before this connection runs any further statements.
  sqlite3_trace_v2(conn->raw(), 0, nullptr, nullptr);
  ASSERT_EQ(started.count, 1);
  auto plan = conn->prepare(std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(started.statement));
  // EXPLAIN QUERY PLAN prepares the same text; the values are bound in the placeholder order this
  // test assumes: the time, the limit, then the pending status text.
  plan.bind(1, stamp()).bind(2, 10).bind(3, store::outbox_status_text(store::OutboxStatus::Pending));
  std::string details;
  while (plan.step()) details += plan.row().text("detail") + "\n";
  // The plan must use the pending index and must not scan the whole table.
  EXPECT_THAT(details, HasSubstr("USING INDEX outbox_pending_next")) << details;
  EXPECT_THAT(details, Not(HasSubstr("SCAN outbox_entries\n"))) << details;
}

// ---------------------------------------------------------------- after the pass

TEST_F(SyncTest, SyncStateAfterSuccessfulEmptyAllFailingAndFailedPasses) {
  auto d = daemon();

  // Empty: online, the three times, nothing logged.
  cycle(*d);
  StateRow s = state();
  EXPECT_EQ(s.online, 1);
  EXPECT_EQ(s.last_online_at, stamp());
  EXPECT_EQ(s.last_successful_sync_at, stamp());
  EXPECT_EQ(s.last_attempt_at, stamp());
  EXPECT_EQ(s.last_offline_at, std::nullopt);
  EXPECT_EQ(s.last_error, std::nullopt);
  // An empty pass logs nothing.
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync), IsEmpty());

  // Successful with deliveries.
  enqueue("POST", "/api/a");
  // Created 1 ns later so it is sent second; the advance makes both due.
  enqueue("POST", "/api/b", {{"n", 2}}, {}, std::nullopt, now.load() + 1ns);
  advance(1s);
  cycle(*d);
  s = state();
  EXPECT_EQ(s.online, 1);
  EXPECT_EQ(s.last_successful_sync_at, stamp());
  // A pass that delivered logs one INFO line with the count.
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync), ElementsAre("INFO sync tick drained 2 entries"));

  // Every delivery fails: still online, no error on the row.
  reply("/api/c", {500, "no"});
  const std::string c = enqueue("POST", "/api/c");
  advance(1s);
  cycle(*d);
  s = state();
  EXPECT_EQ(s.online, 1);
  EXPECT_EQ(s.last_error, std::nullopt);
  // The successful sync time still moves, since a pass whose deliveries all fail is still a
  // successful pass.
  EXPECT_EQ(s.last_successful_sync_at, stamp());
  EXPECT_EQ(stored(c).last_error, "500 no");
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync), IsEmpty());

  // The batch cannot be read: offline with the error text.
  const std::string before = stamp();
  // Text in the attempts column makes the batch unreadable, so the pass itself fails.
  exec("UPDATE outbox_entries SET attempts = 'many' WHERE id = '" + c + "'");
  advance(10s);
  cycle(*d);
  s = state();
  EXPECT_EQ(s.online, 0);
  EXPECT_EQ(s.last_offline_at, stamp());
  EXPECT_EQ(s.last_attempt_at, stamp());
  // A failed pass keeps the earlier successful and online times.
  EXPECT_EQ(s.last_successful_sync_at, before);
  EXPECT_EQ(s.last_online_at, before);
  ASSERT_TRUE(s.last_error.has_value());
  const auto logged = test::capture_log().take(core::log::targets::sync);
  ASSERT_EQ(logged.size(), 1u);
  // The warning carries the same error text as the row.
  EXPECT_EQ(logged[0], "WARN sync tick failed: " + *s.last_error);
  // read_sync_status reports the same offline state and error as the raw row.
  const auto failed_status = read_sync_status(db);
  EXPECT_FALSE(failed_status.online);
  EXPECT_EQ(failed_status.last_error, s.last_error);

  // Repaired: the next pass is online again and clears the error.
  exec("UPDATE outbox_entries SET attempts = 1 WHERE id = '" + c + "'");
  advance(10s);
  cycle(*d);
  s = state();
  EXPECT_EQ(s.online, 1);
  EXPECT_EQ(s.last_error, std::nullopt);
  // Coming back online keeps the last offline time from the failed pass 10 s earlier.
  EXPECT_EQ(s.last_offline_at, core::to_stored_time(now.load() - 10s));
}

TEST_F(SyncTest, StatusEventAndHealthFollowOnlyTheirOwnChanges) {
  auto d = daemon();
  // The time of the first pass, which the health keeps while only the sync time moves.
  const std::string t1 = stamp();

  // First pass: the first status is always told; the health takes the last sync time and
  // its tooltip, but nothing it sends has changed.
  cycle(*d);
  auto sync_events = events(std::string(kSyncStatusEvent));
  ASSERT_EQ(sync_events.size(), 1u);
  // The status event's fields appear in this fixed order.
  EXPECT_THAT(keys_of(sync_events[0]), ElementsAre("online", "pending", "failed", "last_successful_sync_at", "last_error"));
  EXPECT_EQ(sync_events[0].dump(),
            R"({"online":true,"pending":0,"failed":0,"last_successful_sync_at":")" +
                core::to_reply_time(now.load()) + R"(","last_error":null})");
  EXPECT_THAT(events(std::string(kHealthEvent)), IsEmpty());
  EXPECT_EQ(health->snapshot().last_sync_at, t1);
  EXPECT_EQ(health->snapshot().tooltip, "Mirvak POS — Online · synced");
  // The tooltip was computed but not sent, so the icon still shows only the starting text.
  EXPECT_THAT(tooltips(), ElementsAre("Mirvak POS — starting…"));

  // Only the last sync time moves: no event, and the health keeps its older time.
  advance(5s);
  cycle(*d);
  EXPECT_EQ(events(std::string(kSyncStatusEvent)).size(), 1u);
  EXPECT_EQ(health->snapshot().last_sync_at, t1);

  // A failing delivery leaves one pending entry: both events.
  reply("/api/x", {503, "down"});
  // This entry fails with 503, leaving one pending.
  const std::string id = enqueue("POST", "/api/x");
  advance(5s);
  cycle(*d);
  sync_events = events(std::string(kSyncStatusEvent));
  ASSERT_EQ(sync_events.size(), 2u);
  EXPECT_EQ(sync_events[1]["pending"], 1);
  auto health_events = events(std::string(kHealthEvent));
  ASSERT_EQ(health_events.size(), 1u);
  EXPECT_THAT(keys_of(health_events[0]), ElementsAre("status", "wanOnline", "outboxPending", "lastSyncAt", "tooltip"));
  EXPECT_EQ(health_events[0].dump(), R"({"status":"degraded","wanOnline":true,"outboxPending":1,"lastSyncAt":")" +
                                         stamp() + R"(","tooltip":"Mirvak POS — Online · 1 order waiting to sync"})");
  EXPECT_THAT(tooltips(), ElementsAre("Mirvak POS — starting…", "Mirvak POS — Online · 1 order waiting to sync"));

  // Not due yet: nothing changes, nothing is sent.
  advance(1s);
  cycle(*d);
  EXPECT_EQ(events(std::string(kSyncStatusEvent)).size(), 2u);
  EXPECT_EQ(events(std::string(kHealthEvent)).size(), 1u);

  // The twentieth failure: pending 0, failed 1.
  exec("UPDATE outbox_entries SET attempts = 19, next_attempt_at = NULL WHERE id = '" + id + "'");
  advance(1s);
  cycle(*d);
  sync_events = events(std::string(kSyncStatusEvent));
  ASSERT_EQ(sync_events.size(), 3u);
  EXPECT_EQ(sync_events[2]["pending"], 0);
  EXPECT_EQ(sync_events[2]["failed"], 1);
  health_events = events(std::string(kHealthEvent));
  ASSERT_EQ(health_events.size(), 2u);
  // With nothing pending, the health status reads ok.
  EXPECT_EQ(health_events[1]["status"], "ok");
  EXPECT_EQ(health_events[1]["outboxPending"], 0);

  // A change of last_error alone is told as well, but the health has nothing new.
  exec("UPDATE outbox_entries SET attempts = 'x' WHERE id = '" + id + "'");
  exec("UPDATE outbox_entries SET status = 'pending' WHERE id = '" + id + "'");
  advance(1s);
  cycle(*d);
  sync_events = events(std::string(kSyncStatusEvent));
  ASSERT_EQ(sync_events.size(), 4u);
  EXPECT_EQ(sync_events[3]["online"], false);
  EXPECT_TRUE(sync_events[3]["last_error"].is_string());
  EXPECT_EQ(sync_events[3]["pending"], 1);
  EXPECT_EQ(events(std::string(kHealthEvent)).size(), 3u);  // the pending count moved to 1
  // Discards the warning logged by the failed pass.
  test::capture_log().clear();
}

TEST_F(SyncTest, WithoutHealthStateOnlyTheStatusEventIsSent) {
  // The health state may be null.
  SyncDaemon d(sink, nullptr, db, options());
  reply("/api/x", {500, ""});
  enqueue("POST", "/api/x");
  test::await_on(rt, d.cycle());
  // The status is still told; no health event is sent.
  EXPECT_EQ(events(std::string(kSyncStatusEvent)).size(), 1u);
  EXPECT_THAT(events(std::string(kHealthEvent)), IsEmpty());
}

TEST_F(SyncTest, HourlyPurgeDeletesSyncedEntriesOlderThanSevenDays) {
  // The daemon counts its hour from this monotonic time, read when it is constructed just below.
  const auto start = mono.load();
  auto d = daemon();
  const std::string old_synced = enqueue("POST", "/a", {}, {}, "old");
  const std::string young_synced = enqueue("POST", "/b", {}, {}, "young");
  const std::string null_synced = enqueue("POST", "/c", {}, {}, "null");
  const std::string old_failed = enqueue("POST", "/d", {}, {}, "failed");
  auto set = [&](const std::string& id, const std::string& status, std::optional<TimePoint> synced_at) {
    auto conn = db->lock();
    conn->prepare("UPDATE outbox_entries SET status = ?, synced_at = ? WHERE id = ?")
        .bind_all(status, synced_at ? std::optional<std::string>(core::to_stored_time(*synced_at)) : std::nullopt, id)
        .run();
  };
  const TimePoint t = now.load();
  set(old_synced, "synced", t - 7 * 24h - 1s);
  set(young_synced, "synced", t - 7 * 24h + 1min);
  set(null_synced, "synced", std::nullopt);
  set(old_failed, "failed", t - 30 * 24h);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : store::outbox_list(db, {})) out.push_back(e.idempotency_key);
    std::sort(out.begin(), out.end());
    return out;
  };

  // Not yet an hour since the daemon started.
  mono.store(start + 3600s);
  cycle(*d);
  EXPECT_THAT(ids(), ElementsAre("failed", "null", "old", "young"));

  mono.store(start + 3601s);
  cycle(*d);
  // Only the entry older than seven days is deleted; the entry without a synced time and the
  // failed one stay.
  EXPECT_THAT(ids(), ElementsAre("failed", "null", "young"));
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync),
              ElementsAre("INFO vacuumed 1 synced outbox rows older than 7 days"));

  // The next purge waits another hour from this one, however old the entries are by then.
  advance(2min);
  mono.store(start + 3601s + 3600s);
  cycle(*d);
  EXPECT_THAT(ids(), ElementsAre("failed", "null", "young"));
  mono.store(start + 3601s + 3601s);
  cycle(*d);
  EXPECT_THAT(ids(), ElementsAre("failed", "null"));

  // Even a year ahead there is nothing left to purge: rows without a synced time and failed rows
  // are never deleted.
  EXPECT_EQ(store::outbox_purge_synced(db, t + 365 * 24h), 0);
}

TEST_F(SyncTest, ReadSyncStatusReadsTheRowAndTheCounts) {
  SyncStatus s = read_sync_status(db);
  // A fresh store's row: online with both counts at zero.
  EXPECT_EQ(s, (SyncStatus{true, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(to_json(s).dump(),
            R"({"online":true,"pending":0,"failed":0,"last_successful_sync_at":null,"last_error":null})");

  enqueue("POST", "/a", {}, {}, "a");
  enqueue("POST", "/b", {}, {}, "b");
  const std::string f = enqueue("POST", "/c", {}, {}, "c");
  const std::string i = enqueue("POST", "/d", {}, {}, "d");
  exec("UPDATE outbox_entries SET status = 'failed' WHERE id = '" + f + "'");
  exec("UPDATE outbox_entries SET status = 'in_flight' WHERE id = '" + i + "'");
  exec("UPDATE sync_state SET online = 0, last_successful_sync_at = '2025-03-01T09:15:02.123456700+00:00', "
       "last_error = 'boom'");
  s = read_sync_status(db);
  EXPECT_FALSE(s.online);
  // in_flight entries are not counted as pending.
  EXPECT_EQ(s.pending, 2);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.last_error, "boom");
  // A stored time with nine fractional digits is read to the nanosecond.
  EXPECT_EQ(s.last_successful_sync_at, core::from_utc(2025, 3, 1, 9, 15, 2, 123456700));
  EXPECT_EQ(to_json(s).dump(),
            R"({"online":false,"pending":2,"failed":1,"last_successful_sync_at":"2025-03-01T09:15:02.123456700Z","last_error":"boom"})");

  // Only 1 reads as online, and a time that cannot be read comes back as null.
  exec("UPDATE sync_state SET online = 2, last_successful_sync_at = 'yesterday'");
  s = read_sync_status(db);
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.last_successful_sync_at, std::nullopt);

  exec("DELETE FROM sync_state");
  // With no row at all, reading throws.
  EXPECT_THROW(read_sync_status(db), core::Error);
}

// ---------------------------------------------------------------- through a sink

using Sink = mirvak::test::RecordingSink;
using Sent = Sink::Sent;

TEST_F(SyncTest, ThroughItsSinkTheDaemonSendsTheStatusThenTheHealthThenTheTooltip) {
  // A sink of its own, so the fixture's sink sees none of these sends.
  auto sink = std::make_shared<Sink>();
  SyncDaemon d(sink, health, db, options());
  reply("/api/x", {503, "down"});
  enqueue("POST", "/api/x");
  cycle(d);
  const std::string tip = "Mirvak POS — Online · 1 order waiting to sync";
  // One status event, then one health event, then the tooltip, in that order.
  EXPECT_THAT(sink->sent(),
              ElementsAre(Sent{Sink::Kind::Event, std::string(kSyncStatusEvent),
                               R"({"online":true,"pending":1,"failed":0,"last_successful_sync_at":")" +
                                   core::to_reply_time(now.load()) + R"(","last_error":null})"},
                          Sent{Sink::Kind::Event, std::string(kHealthEvent),
                               R"({"status":"degraded","wanOnline":true,"outboxPending":1,"lastSyncAt":")" + stamp() +
                                   R"(","tooltip":")" + tip + R"("})"},
                          Sent{Sink::Kind::Tooltip, std::string(kTrayId), tip}));
  // The application handle of the fixture saw nothing of it.
  EXPECT_THAT(events(std::string(kSyncStatusEvent)), IsEmpty());

  // No change, nothing more.
  advance(1s);
  cycle(d);
  // With nothing changed, a further cycle sends nothing.
  EXPECT_EQ(sink->sent().size(), 3u);
}

TEST_F(SyncTest, AStatusEventTheSinkRefusesIsLoggedAndTheHealthIsStillRefreshed) {
  auto sink = std::make_shared<Sink>();
  // Makes every event send fail; the log lines below show that the error text is no web view.
  sink->fail_events = true;
  std::atomic<int> tried{0};
  // Counts each event send attempted, whether or not it failed.
  sink->on_event = [&tried] { ++tried; };
  SyncDaemon d(sink, health, db, options());
  reply("/api/x", {503, "down"});
  enqueue("POST", "/api/x");
  test::capture_log().clear();
  cycle(d);
  // Both events are tried even though the first failed.
  EXPECT_EQ(tried, 2);  // the status, then the health
  // The tooltip still goes through, since only events fail.
  EXPECT_THAT(sink->sent(), ElementsAre(Sent{Sink::Kind::Tooltip, std::string(kTrayId),
                                             "Mirvak POS — Online · 1 order waiting to sync"}));
  // The health state is updated although its event failed.
  EXPECT_EQ(health->snapshot().outbox_pending, 1u);
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync_ignored),
              ElementsAre("DEBUG could not send sync:status-changed (ignored): no web view"));
  EXPECT_THAT(test::capture_log().take(core::log::targets::health),
              ElementsAre("WARN failed to emit app:health: no web view"));
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync), IsEmpty());
  // Told once, even though it did not arrive: the same status is not sent again.
  sink->fail_events = false;
  advance(1s);
  cycle(d);
  EXPECT_EQ(tried, 2);
  EXPECT_EQ(sink->sent().size(), 1u);
  // A status of its own is.
  reply("/api/y", {503, "down"});
  // A second failing entry raises pending to 2, which is a new status.
  enqueue("POST", "/api/y");
  advance(1s);
  cycle(d);
  // Only this new status arrives; the earlier one that failed is not resent.
  ASSERT_EQ(sink->events(kSyncStatusEvent).size(), 1u);
  EXPECT_EQ(sink->events(kSyncStatusEvent)[0]["pending"], 2);
}

TEST_F(SyncTest, EveryStoreErrorThatADeliveryOrAPassGoesOnWithoutLogsOneDebugLine) {
  const std::string full = "database or disk is full";
  struct Case {
    std::string name;
    Reply reply;
    std::string refusal;  // the trigger's table, event and condition
    std::vector<std::string> lines;
  };
  // Each case refuses one kind of write and expects exactly one DEBUG line, while the cycle
  // carries on.
  const std::vector<Case> cases = {
      {"in-flight", {200, "ok"}, "UPDATE ON outbox_entries WHEN NEW.status = 'in_flight'",
       {"DEBUG could not mark an entry in flight (ignored): " + full}},
      {"synced", {200, "ok"}, "UPDATE ON outbox_entries WHEN NEW.status = 'synced'",
       {"DEBUG could not mark an entry synced (ignored): " + full}},
      {"failure", {503, "down"}, "UPDATE ON outbox_entries WHEN NEW.attempts > OLD.attempts",
       {"DEBUG could not record a failed delivery (ignored): " + full}},
      {"pass", {200, "ok"}, "UPDATE ON sync_state", {"DEBUG could not record the pass (ignored): " + full}},
      {"purge", {200, "ok"}, "DELETE ON outbox_entries", {"DEBUG could not purge synced entries (ignored): " + full}},
  };
  // What the purge would delete: the entry delivered in the first case, synced long ago.
  const std::string old_synced = "UPDATE outbox_entries SET synced_at = '2000-01-01T00:00:00+00:00' "
                                 "WHERE idempotency_key = 'key-in-flight'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply("/api/" + c.name, c.reply);
    enqueue("POST", "/api/" + c.name, {{"n", 1}}, {}, "key-" + c.name);
    // Only the purge case needs an old synced row to delete.
    if (c.name == "purge") exec(old_synced);
    exec("CREATE TRIGGER refuse BEFORE " + c.refusal + " BEGIN SELECT RAISE(FAIL, '" + full + "'); END;");
    auto d = daemon();
    // Each new daemon counts its hour from construction, so moving the monotonic clock 2 h ahead
    // makes this cycle's purge due.
    mono.store(mono.load() + 2h);  // so that this cycle purges
    test::capture_log().clear();
    cycle(*d);
    // Dropped before the next case, so its own writes are not refused.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(test::capture_log().take(core::log::targets::sync_ignored), c.lines);
  }

  // The status cannot be read (nor the pass recorded): the cycle ends there, and says so.
  exec("ALTER TABLE sync_state RENAME TO sync_state_away");
  auto d = daemon();
  test::capture_log().clear();
  const std::size_t sent_before = sink->sent().size();
  cycle(*d);
  exec("ALTER TABLE sync_state_away RENAME TO sync_state");
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync_ignored),
              ElementsAre("DEBUG could not record the pass (ignored): no such table: sync_state",
                          "DEBUG could not read the sync status (ignored): no such table: sync_state"));
  // When the status cannot be read, the cycle sends no events and no tooltip.
  EXPECT_EQ(sink->sent().size(), sent_before);

  // A pass that fails, and whose failure cannot be recorded either.
  const std::string bad = enqueue("POST", "/api/bad", {{"n", 1}}, {}, "key-bad");
  // The unreadable attempts make the pass fail, and the trigger then refuses the record of that
  // failure.
  exec("UPDATE outbox_entries SET attempts = 'many' WHERE id = '" + bad + "'");
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON sync_state BEGIN SELECT RAISE(FAIL, '" + full + "'); END;");
  test::capture_log().clear();
  const std::size_t statuses_before = sink->events(kSyncStatusEvent).size();
  cycle(*d);
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync_ignored),
              ElementsAre("DEBUG could not record the failed pass (ignored): " + full));
  // The failed pass still logs its own warning.
  EXPECT_EQ(test::capture_log().take(core::log::targets::sync).size(), 1u);  // the pass's own warning
  // The status is readable again, and this daemon has told none yet.
  EXPECT_EQ(sink->events(kSyncStatusEvent).size(), statuses_before + 1);
}

TEST_F(SyncTest, AnUnrecordedEntryThatCannotBeRequeuedIsLoggedAndTriedAgainAtTheNextPass) {
  const std::string id = enqueue("POST", "/api/ok", {{"n", 1}}, {}, "key-ok");
  // The first pass delivers, but the synced mark is refused, leaving the entry in flight.
  exec("CREATE TRIGGER refuse_synced BEFORE UPDATE ON outbox_entries WHEN NEW.status = 'synced' "
       "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;");
  auto d = daemon();
  pass(*d);
  exec("DROP TRIGGER refuse_synced");
  // Now returning the entry to pending is refused as well.
  exec("CREATE TRIGGER refuse_requeue BEFORE UPDATE ON outbox_entries WHEN NEW.status = 'pending' "
       "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;");
  test::capture_log().clear();
  // The entry stays in flight, so it is not picked and nothing is delivered.
  EXPECT_EQ(pass(*d), 0u);
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync_ignored),
              ElementsAre("DEBUG could not return an unrecorded entry to pending (ignored): database or disk is full"));
  EXPECT_EQ(stored(id).status, "in_flight");

  exec("DROP TRIGGER refuse_requeue");
  // The next pass returns the entry to pending and delivers it; the cloud sees it twice in all.
  EXPECT_EQ(pass(*d), 1u);
  EXPECT_EQ(stored(id).status, "synced");
  EXPECT_EQ(cloud->count(), 2u);
  EXPECT_THAT(test::capture_log().take(core::log::targets::sync_ignored), IsEmpty());
}

// ---------------------------------------------------------------- concurrency and the loop

TEST_F(SyncTest, StoreIsNotLockedWhileADeliveryWaitsOnTheCloud) {
  // The reply is held back for 2 s, which keeps the delivery waiting.
  reply("/api/slow", {200, "late", 2000ms});
  const std::string id = enqueue("POST", "/api/slow");
  auto d = daemon();
  std::promise<void> done;
  auto finished = done.get_future();
  // Spawned rather than awaited, so the test thread stays free while the delivery waits.
  boost::asio::co_spawn(rt.executor(), d->cycle(), [&done](std::exception_ptr) { done.set_value(); });
  ASSERT_TRUE(cloud->wait_for_requests(1));
  // The row is marked in flight before the request goes out.
  EXPECT_EQ(stored(id).status, "in_flight");

  const auto t0 = std::chrono::steady_clock::now();
  store::EnqueueRequest r;
  r.method = "POST";
  r.path = "/api/orders";
  store::outbox_insert(db, r);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The insert finishes well within the 2 s the delivery is held, so the store was not held for
  // the delivery.
  EXPECT_LT(took, 200ms);
  EXPECT_EQ(finished.wait_for(0ms), std::future_status::timeout) << "the delivery should still be waiting";

  // The delivery then finishes and is recorded.
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stored(id).status, "synced");
}

TEST_F(SyncTest, StartReturnsInFlightEntriesToPendingAndDeliversThemWithTheirKey) {
  const std::string flying = enqueue("POST", "/api/orders", {{"n", 1}}, {}, "kept-key");
  const std::string synced = enqueue("POST", "/api/done", {}, {}, "done");
  // In flight with 3 attempts and a next time an hour away.
  exec("UPDATE outbox_entries SET status = 'in_flight', attempts = 3, next_attempt_at = '" +
       core::to_stored_time(now.load() + 1h) + "' WHERE id = '" + flying + "'");
  exec("UPDATE outbox_entries SET status = 'synced' WHERE id = '" + synced + "'");

  // Returns the number of entries moved back; the synced entry is left alone.
  EXPECT_EQ(store::outbox_requeue_in_flight(db, now.load()), 1);
  Stored s = stored(flying);
  EXPECT_EQ(s.status, "pending");
  // The next time is reset to now and the attempts are kept.
  EXPECT_EQ(s.next_attempt_at, stamp());
  EXPECT_EQ(s.attempts, 3);
  EXPECT_EQ(stored(synced).status, "synced");

  // And through the daemon's start.
  exec("UPDATE outbox_entries SET status = 'in_flight' WHERE id = '" + flying + "'");
  test::capture_log().clear();
  // Starting returns the interrupted entry to pending before the first pass, so it is delivered at
  // once.
  start_sync_daemon(sink, health, db, rt, options());
  ASSERT_TRUE(cloud->wait_for_requests(1));
  const auto r = cloud->requests().at(0);
  EXPECT_THAT(r.values("X-Idempotency-Key"), ElementsAre("kept-key"));
  ASSERT_TRUE(test::eventually([&] { return stored(flying).status == "synced"; }));
  // Exactly one request, so the entry is delivered once.
  EXPECT_EQ(cloud->count(), 1u);
  const auto logged = test::capture_log().take(core::log::targets::sync);
  EXPECT_THAT(logged, ::testing::Contains("INFO returned 1 interrupted in-flight outbox entries to pending"));
}

TEST_F(SyncTest, LoopTicksAtTheIntervalWithoutCatchUpBursts) {
  // The monotonic clock is read once after every pass: its calls mark the ends of passes.
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> ends;
  SyncOptions o = options();
  o.interval = 200ms;
  // Skips the constructor's call, so each recorded time marks the end of a pass.
  bool first = true;  // the constructor's call
  o.monotonic = [&] {
    const auto t = std::chrono::steady_clock::now();
    std::lock_guard lock(m);
    if (first) first = false;
    else ends.push_back(t);
    return t;
  };
  // Makes the first pass take about 700 ms, longer than several 200 ms ticks.
  reply("/api/slow", {200, "ok", 700ms});
  enqueue("POST", "/api/slow");
  const auto t0 = std::chrono::steady_clock::now();
  start_sync_daemon(sink, health, db, rt, std::move(o));
  // Long enough for the slow first pass and several ticks after it.
  std::this_thread::sleep_for(1500ms);
  rt.stop();
  std::lock_guard lock(m);
  // At least four pass ends within 1.5 s.
  ASSERT_GE(ends.size(), 4u);
  // The first pass starts at once and waits 700 ms on its delivery.
  EXPECT_GE(ends[0] - t0, 650ms);
  EXPECT_LT(ends[0] - t0, 1000ms);
  // The ticks missed meanwhile fire once, at once, not as a burst; then the spacing is the
  // interval again, counted from that late tick.
  EXPECT_LT(ends[1] - ends[0], 150ms);
  for (std::size_t i = 2; i < ends.size(); ++i) {
    EXPECT_GE(ends[i] - ends[i - 1], 150ms) << i;  // pass ends, so a little jitter either way
    EXPECT_LT(ends[i] - ends[i - 1], 600ms) << i;
  }
}

TEST_F(SyncTest, DaemonEndsWhenItsClientCannotBeBuilt) {
  SyncOptions o = options();
  // A zero timeout is rejected when the client is built.
  o.client.timeout = 0ms;
  // Awaits the daemon itself: it ends and returns instead of looping.
  test::await_on(rt, sync_daemon(sink, health, db, std::move(o)));
  const auto logged = test::capture_log().take(core::log::targets::sync);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("ERROR sync daemon exited unexpectedly: invalid http client options"));
  // No request was ever sent.
  EXPECT_EQ(cloud->count(), 0u);
}

}  // namespace
}  // namespace mirvak::sync
