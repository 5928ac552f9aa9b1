/*
 * Exercises the outbox store against a temporary SQLite store: single and batch inserts, listing,
 * stats, retry, recording failures, reading rows, the status texts, the backoff schedule and the
 * JSON forms. The OutboxTest fixture owns a private home and a temporary store and hands its
 * DbHandle to each store call. Its helpers lock that handle's connection for raw SQL, either to
 * plant states the public calls would not produce (unknown statuses, unparsable times, wrongly
 * typed columns) or to read back the raw column texts. Stored times are compared as the text
 * core::to_stored_time produces, while reply and list times are compared as TimePoint values or in
 * their JSON form.
 */
#include "store/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/private_home.hpp"
#include "support/temp_store.hpp"

namespace mirvak::store {
namespace {

namespace fs = std::filesystem;
using core::Error;
using core::TimePoint;
using core::sqlite::SqliteError;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A few columns of one stored row, read as the raw texts the store holds.
struct StoredRow {
  std::string method;
  std::string path;
  std::string body_json;
  std::string headers_json;
  // std::optional is used for the columns that may be NULL, so an absent value can be told apart
  // from an empty text.
  std::optional<std::string> restaurant_id;
  std::string idempotency_key;
  std::string created_at;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> last_attempt_at;
  // Read with row.int64, so a non-integer value stored in this column would throw SqliteError in
  // stored().
  std::int64_t attempts = 0;
  std::string status;
  std::optional<std::string> last_error;
  std::optional<std::string> synced_at;
  std::optional<std::string> server_response;
};

// Every test gets a fresh store, so row counts and list orders start from an empty outbox_entries
// table.
class OutboxTest : public ::testing::Test {
 protected:

  // Only method and path are set, so body, headers, restaurant_id and idempotency_key keep their
  // defaults, and the insert generates a key. The default time is evaluated on each call.
  EnqueueResponse insert(std::string method = "POST", std::string path = "/api/orders",
                         TimePoint at = core::now()) {
    EnqueueRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    return outbox_insert(db_, r, at);
  }

  // The connection lock is held only for the duration of this one statement, and the guard
  // releases it on return.
  void exec(const std::string& sql) {
    auto conn = db_->lock();
    conn->exec(sql);
  }
  // Writes the status text directly, without checking it, so tests can store texts such as "done"
  // that no store call would write.
  void set_status(const std::string& id, const std::string& status) {
    auto conn = db_->lock();
    auto s = conn->prepare("UPDATE outbox_entries SET status = ?1 WHERE id = ?2");
    s.bind_all(status, id);
    s.run();
  }

  // Reads the columns by name. It throws Error when no row has the id, so a test that expects a
  // row to exist fails loudly instead of reading defaults.
  StoredRow stored(const std::string& id) {
    auto conn = db_->lock();
    auto s = conn->prepare(
        "SELECT method, path, body_json, headers_json, restaurant_id, idempotency_key, created_at, "
        "next_attempt_at, last_attempt_at, attempts, status, last_error, synced_at, "
        "server_response FROM outbox_entries WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) throw Error("no row " + id);
    const auto row = s.row();
    return StoredRow{row.text("method"),
                     row.text("path"),
                     row.text("body_json"),
                     row.text("headers_json"),
                     row.optional_text("restaurant_id"),
                     row.text("idempotency_key"),
                     row.text("created_at"),
                     row.optional_text("next_attempt_at"),
                     row.optional_text("last_attempt_at"),
                     row.int64("attempts"),
                     row.text("status"),
                     row.optional_text("last_error"),
                     row.optional_text("synced_at"),
                     row.optional_text("server_response")};
  }

  // COUNT(*) always returns exactly one row, so the result of step() is not checked.
  std::int64_t row_count() {
    auto conn = db_->lock();
    auto s = conn->prepare("SELECT COUNT(*) FROM outbox_entries");
    s.step();
    return s.row().int64(0);
  }

  // Keeps only the ids so that list order can be compared directly against the ids returned by
  // insert.
  std::vector<std::string> listed_ids(const OutboxListArgs& args) {
    std::vector<std::string> ids;
    for (const auto& e : outbox_list(db_, args)) ids.push_back(e.id);
    return ids;
  }

  // Members are initialized in declaration order, so db_ can take its handle from temp_store_,
  // which is already constructed at that point.
  mirvak::test::PrivateHome home_;
  mirvak::test::TempStore temp_store_;
  DbHandle db_ = temp_store_.db();
};

// A fixed instant with a fraction, so the stored and reply forms carry digits.
const TimePoint kT0 = core::from_utc(2025, 3, 1, 9, 15, 2, 123'456'700);

// parse_outbox_status returns nullopt for any text other than the four exact texts, while
// stored_outbox_status reads every such text as Pending. Case, dashes and a trailing space all
// count as different texts.
TEST(OutboxStatusText, FourTextsRoundTripAndAnythingElseIsNoStatus) {
  for (auto s : {OutboxStatus::Pending, OutboxStatus::InFlight, OutboxStatus::Synced,
                 OutboxStatus::Failed}) {
    EXPECT_EQ(parse_outbox_status(outbox_status_text(s)), s);
    EXPECT_EQ(stored_outbox_status(outbox_status_text(s)), s);
  }
  EXPECT_EQ(outbox_status_text(OutboxStatus::InFlight), "in_flight");
  for (const char* other : {"done", "Pending", "in-flight", "", "pending "}) {
    EXPECT_EQ(parse_outbox_status(other), std::nullopt) << other;
    EXPECT_EQ(stored_outbox_status(other), OutboxStatus::Pending) << other;
  }
}

TEST_F(OutboxTest, InsertStoresTheRequestAsGiven) {
  EnqueueRequest r;
  r.method = "patch";
  r.path = "/api/orders/7";
  // Built member by member so the b-before-a order is what the caller handed in.
  nlohmann::ordered_json body;
  body["b"] = 1;
  body["a"] = {{"z", true}, {"y", nullptr}};
  body["list"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"d", 4}, {"c", 3}}});
  // Parsing the dump into nlohmann::json sorts the keys, so r.body already holds "a" before "b"
  // and "c" before "d".
  r.body = nlohmann::json::parse(body.dump());
  r.headers = {{"X-Trace", "t-1"}, {"Accept-Language", "de"}};
  r.restaurant_id = "rest-9";
  r.idempotency_key = "order-7-v2";

  // The response carries a fresh v4 id, the key as it was given, the Pending status, and the
  // insert time as queued_at.
  const EnqueueResponse resp = outbox_insert(db_, r, kT0);
  EXPECT_TRUE(core::is_canonical_uuid_v4(resp.id)) << resp.id;
  EXPECT_EQ(resp.idempotency_key, "order-7-v2");
  EXPECT_EQ(resp.status, OutboxStatus::Pending);
  EXPECT_EQ(resp.queued_at, kT0);

  const StoredRow row = stored(resp.id);
  // The method is stored upper-cased ("patch" becomes "PATCH"). The path, the key and the
  // restaurant are stored as given.
  EXPECT_EQ(row.method, "PATCH");
  EXPECT_EQ(row.body_json, R"({"a":{"y":null,"z":true},"b":1,"list":[{"c":3,"d":4}]})");
  EXPECT_EQ(nlohmann::json::parse(row.headers_json),
            nlohmann::json({{"X-Trace", "t-1"}, {"Accept-Language", "de"}}));
  EXPECT_EQ(row.restaurant_id, "rest-9");
  EXPECT_EQ(row.idempotency_key, "order-7-v2");
  // The stored text keeps the full nanosecond fraction and a +00:00 offset. next_attempt_at is set
  // to the same text.
  EXPECT_EQ(row.created_at, "2025-03-01T09:15:02.123456700+00:00");
  EXPECT_EQ(row.next_attempt_at, row.created_at);  // due at once
  EXPECT_EQ(row.last_attempt_at, std::nullopt);
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.synced_at, std::nullopt);

  const auto listed = outbox_list(db_, {});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].method, "PATCH");
  EXPECT_EQ(listed[0].created_at, resp.queued_at);
  // The listed created_at and the response's queued_at must give the same JSON text, and that text
  // uses the Z form rather than +00:00.
  EXPECT_EQ(to_json(listed[0])["created_at"], to_json(resp)["queued_at"]);
}

// With no body given, the stored body is the JSON text "null". The generated key is a v4 UUID that
// differs from the row id and from the key of the next insert.
TEST_F(OutboxTest, InsertWithoutBodyHeadersOrKeyTakesTheDefaults) {
  const EnqueueResponse resp = insert("DELETE", "/api/tickets/1", kT0);
  const StoredRow row = stored(resp.id);
  EXPECT_EQ(row.body_json, "null");  // not the column default '{}'
  EXPECT_EQ(row.headers_json, "{}");
  EXPECT_EQ(row.restaurant_id, std::nullopt);
  EXPECT_TRUE(core::is_canonical_uuid_v4(resp.idempotency_key)) << resp.idempotency_key;
  EXPECT_NE(resp.idempotency_key, resp.id);
  EXPECT_EQ(row.idempotency_key, resp.idempotency_key);
  EXPECT_NE(insert().idempotency_key, resp.idempotency_key);
}

// An empty idempotency key is a real value and is stored as it is. So a second insert with an
// empty key clashes with the first one through the UNIQUE constraint on the column.
TEST_F(OutboxTest, EmptyKeyIsStoredAndASecondOneIsRefused) {
  EnqueueRequest r;
  r.method = "POST";
  r.path = "/api/payments";
  r.body = {{"amount", 5}};
  r.idempotency_key = "";
  const EnqueueResponse first = outbox_insert(db_, r, kT0);
  EXPECT_EQ(first.idempotency_key, "");
  EXPECT_EQ(stored(first.id).idempotency_key, "");

  r.path = "/api/other";
  r.body = {{"amount", 6}};
  try {
    outbox_insert(db_, r, kT0 + seconds(1));
    FAIL() << "a duplicate key was stored";
  } catch (const Error& e) {
    // The error chain has two links: the insert's own message, followed by SQLite's text.
    EXPECT_EQ(e.chain_text(),
              "insert into outbox_entries failed: UNIQUE constraint failed: "
              "outbox_entries.idempotency_key");
    EXPECT_EQ(e.chain().size(), 2u);
  }
  // The refused insert leaves no row behind, and the earlier row keeps its path and body.
  EXPECT_EQ(row_count(), 1);
  const StoredRow kept = stored(first.id);
  EXPECT_EQ(kept.path, "/api/payments");
  EXPECT_EQ(kept.body_json, R"({"amount":5})");
}

// Dropping the table shows how each call reports store errors. The insert wraps SQLite's text with
// its own prefix, while list and stats throw SqliteError carrying only SQLite's text.
TEST_F(OutboxTest, StoreFailuresKeepTheirForms) {
  exec("DROP TABLE outbox_entries");
  try {
    insert();
    FAIL() << "insert into a missing table succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "insert into outbox_entries failed: no such table: outbox_entries");
  }
  // Queries answer SQLite's text alone.
  try {
    outbox_list(db_, {});
    FAIL() << "list of a missing table succeeded";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.chain_text(), "no such table: outbox_entries");
  }
  try {
    outbox_stats(db_);
    FAIL() << "stats of a missing table succeeded";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.chain_text(), "no such table: outbox_entries");
  }
}

// Four threads make fifty inserts each, for 200 in total. Each thread appends only to its own
// vector in ids, so the collection needs no lock. The test expects 200 distinct ids and 200 rows.
TEST_F(OutboxTest, InsertsFromSeveralThreadsAllLand) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(insert().id);
    });
  for (auto& th : threads) th.join();
  std::set<std::string> unique;
  for (const auto& v : ids) unique.insert(v.begin(), v.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(row_count(), kThreads * kEach);
}

// Rows are ordered by rowid, which is taken here as the order in which they were inserted.
std::vector<std::string> stored_ids_in_order(const DbHandle& db) {
  auto conn = db->lock();
  auto s = conn->prepare("SELECT id FROM outbox_entries ORDER BY rowid");
  std::vector<std::string> ids;
  while (s.step()) ids.push_back(s.row().text(0));
  return ids;
}

// The method is lower case, so every test that uses this helper also checks that the store
// upper-cases it.
EnqueueRequest keyed(std::optional<std::string> key, nlohmann::json body) {
  EnqueueRequest r;
  r.method = "post";
  r.path = "/api/orders";
  r.body = std::move(body);
  r.idempotency_key = std::move(key);
  return r;
}

// What outbox_insert throws for the request, on a store that already holds what it conflicts with.
std::string single_insert_error(const DbHandle& db, const EnqueueRequest& r) {
  // A call that succeeds stores a row and returns "stored", so this helper is used only where a
  // conflict or refusal is expected.
  try {
    outbox_insert(db, r, kT0);
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "stored";
}

// The batch's rows, made ready as the writer's callers make them.
std::vector<PreparedInsert> prepared(const std::vector<EnqueueRequest>& requests, TimePoint at) {
  std::vector<PreparedInsert> rows;
  for (const auto& r : requests) rows.push_back(prepare_outbox_insert(r, at));
  return rows;
}

// The batch mixes rows that should be stored with two rows that clash: one with a row stored
// before the batch, and one with a row stored earlier in the same batch. results is indexed like
// the batch, and each failure must leave the other rows stored.
TEST_F(OutboxTest, BatchStoresTheGoodRowsInOrderAndEachFailureAlone) {
  const EnqueueResponse earlier = outbox_insert(db_, keyed("dup", {{"n", 0}}), kT0);
  const std::vector<EnqueueRequest> batch = {
      keyed("k1", {{"n", 1}}),
      keyed("dup", {{"n", 2}}),                  // held by an earlier row
      keyed(std::nullopt, {{"n", 3}}),
      keyed("twice", {{"n", 4}}),
      keyed("twice", {{"n", 6}}),                // held by a row earlier in this batch
      keyed("k7", {{"n", 7}}),
  };
  const TimePoint at = kT0 + seconds(5);
  const auto results = outbox_insert_batch(db_, prepared(batch, at));
  ASSERT_EQ(results.size(), batch.size());

  // The failures answer exactly what the single insert answers, and store nothing.
  const std::string duplicate = single_insert_error(db_, batch[1]);
  ASSERT_THAT(duplicate, ::testing::StartsWith("insert into outbox_entries failed: UNIQUE constraint failed"));
  for (std::size_t i : {1u, 4u}) {
    ASSERT_TRUE(std::holds_alternative<Error>(results[i])) << i;
    EXPECT_EQ(std::get<Error>(results[i]).chain_text(), single_insert_error(db_, batch[i])) << i;
  }
  // A clash within the batch ("twice") reads exactly like a clash with an older row.
  EXPECT_EQ(std::get<Error>(results[4]).chain_text(), duplicate);

  std::vector<std::string> expected_ids = {earlier.id};
  for (std::size_t i : {0u, 2u, 3u, 5u}) {
    ASSERT_TRUE(std::holds_alternative<EnqueueResponse>(results[i])) << i;
    const auto& queued = std::get<EnqueueResponse>(results[i]);
    EXPECT_EQ(queued.queued_at, at);
    EXPECT_EQ(queued.status, OutboxStatus::Pending);
    if (batch[i].idempotency_key) {
      EXPECT_EQ(queued.idempotency_key, *batch[i].idempotency_key);
    }
    const StoredRow row = stored(queued.id);
    EXPECT_EQ(row.idempotency_key, queued.idempotency_key);
    EXPECT_EQ(row.method, "POST");
    EXPECT_EQ(row.body_json, batch[i].body.dump());
    EXPECT_EQ(row.created_at, core::to_stored_time(at));
    expected_ids.push_back(queued.id);
  }
  // The row sent without a key gets a generated v4 UUID key.
  EXPECT_TRUE(mirvak::core::is_canonical_uuid_v4(std::get<EnqueueResponse>(results[2]).idempotency_key));
  // The stored rows are exactly the earlier row followed by the successful batch rows, in batch
  // order, so no refused row was written.
  EXPECT_EQ(stored_ids_in_order(db_), expected_ids);
  // The earlier row holding the key is left as it was.
  EXPECT_EQ(stored(earlier.id).body_json, R"({"n":0})");
}

// Capping max_page_count at the current page count plus eight leaves room for the small rows but
// not for the one-megabyte body, so only the middle insert runs out of space.
TEST_F(OutboxTest, BatchRowThatDoesNotFitTheStoreFailsAloneAndTheOthersAreStored) {
  {
    auto conn = db_->lock();
    auto pages = conn->prepare("PRAGMA page_count");
    ASSERT_TRUE(pages.step());
    conn->exec("PRAGMA max_page_count = " + std::to_string(pages.row().int64(0) + 8));
  }
  const std::vector<EnqueueRequest> batch = {keyed("small-1", {{"n", 1}}),
                                             keyed("huge", {{"text", std::string(1 << 20, 'x')}}),
                                             keyed("small-2", {{"n", 2}})};
  const auto results = outbox_insert_batch(db_, prepared(batch, kT0));
  ASSERT_TRUE(std::holds_alternative<Error>(results[1]));
  EXPECT_EQ(std::get<Error>(results[1]).chain_text(), "insert into outbox_entries failed: database or disk is full");
  EXPECT_EQ(std::get<Error>(results[1]).chain_text(), single_insert_error(db_, batch[1]));
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(std::holds_alternative<EnqueueResponse>(results[i])) << i;
    EXPECT_EQ(stored(std::get<EnqueueResponse>(results[i]).id).idempotency_key, *batch[i].idempotency_key);
  }
  EXPECT_EQ(row_count(), 2);
}

TEST_F(OutboxTest, ARequestThatCannotBeARowIsRefusedBeforeTheStore) {
  // The request is refused while it is being prepared, before any connection is used, and the
  // refusal has the same text a single insert would give.
  const EnqueueRequest bad = keyed("bad-text", {{"n", "\xff"}});  // not UTF-8
  try {
    prepare_outbox_insert(bad, kT0);
    FAIL() << "prepared a body that is not UTF-8";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), single_insert_error(db_, bad));
    EXPECT_THAT(e.chain_text(), ::testing::StartsWith("insert into outbox_entries failed: "));
  }
  EXPECT_EQ(row_count(), 0);
}

// The trigger inserts a child row whose parent does not exist. A deferred foreign key is only
// checked at COMMIT, so every insert succeeds by itself and the whole transaction is refused at
// the end. Every row must then report that one error.
TEST_F(OutboxTest, BatchWhoseCommitFailsAnswersEveryRowWithTheErrorAndStoresNone) {
  // Each insert passes on its own; the deferred foreign key refuses them all at COMMIT.
  exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER refuse_at_commit AFTER INSERT ON outbox_entries BEGIN INSERT INTO child VALUES (1); END;");
  const auto results = outbox_insert_batch(db_, prepared({keyed("a", {{"n", 1}}), keyed("b", {{"n", 2}})}, kT0));
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(std::holds_alternative<Error>(results[i])) << i;
    EXPECT_EQ(std::get<Error>(results[i]).chain_text(),
              "insert into outbox_entries failed: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(row_count(), 0);
  {
    auto conn = db_->lock();
    // autocommit() being true shows that the failed COMMIT was rolled back and not left as an open
    // transaction.
    EXPECT_TRUE(conn->autocommit()) << "the failed transaction was left open";
    // The child table is still there, because only the rows inserted by the trigger were rolled
    // back.
    conn->exec("SELECT COUNT(*) FROM child");
  }

  // The connection takes the next batch as usual.
  exec("DROP TRIGGER refuse_at_commit");
  const auto next = outbox_insert_batch(db_, prepared({keyed("a", {{"n", 1}})}, kT0));
  ASSERT_TRUE(std::holds_alternative<EnqueueResponse>(next.at(0)));
  EXPECT_EQ(row_count(), 1);
  auto conn = db_->lock();
  auto children = conn->prepare("SELECT COUNT(*) FROM child");
  ASSERT_TRUE(children.step());
  EXPECT_EQ(children.row().int64(0), 0);
}

// The rows get created_at times one second apart, so newest first means the reverse of insert
// order. An offset of max gives an empty list rather than wrapping, and a limit of max with offset
// 3 skips the three newest rows.
TEST_F(OutboxTest, ListIsNewestFirstAndPages) {
  std::vector<std::string> ids;  // oldest first
  for (int i = 0; i < 5; ++i) ids.push_back(insert("POST", "/p", kT0 + seconds(i)).id);
  const auto max = std::numeric_limits<std::uint64_t>::max();

  struct Case {
    std::uint64_t limit, offset;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {100, 0, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
      {2, 1, {ids[3], ids[2]}},
      {0, 0, {}},
      {10, 5, {}},
      {10, max, {}},
      {max, 3, {ids[1], ids[0]}},
  };
  for (const Case& c : cases) {
    OutboxListArgs args;
    args.limit = c.limit;
    args.offset = c.offset;
    EXPECT_EQ(listed_ids(args), c.expected) << "limit " << c.limit << " offset " << c.offset;
  }
}

// 105 rows exceed the default limit of 100. The first listed id must be the newest row, which
// shows the limit cuts off the oldest rows and not the newest.
TEST_F(OutboxTest, DefaultListAnswersTheNewestHundred) {
  std::string newest;
  for (int i = 0; i < 105; ++i) newest = insert("POST", "/p", kT0 + seconds(i)).id;
  const auto ids = listed_ids({});
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), newest);
}

// Each filter matches only its own stored text. The "done" row, the newest one, shows up only in
// the unfiltered list.
TEST_F(OutboxTest, StatusFilterMatchesTheStoredTextOnly) {
  const std::string pending = insert("POST", "/p", kT0).id;
  const std::string in_flight = insert("POST", "/p", kT0 + seconds(1)).id;
  const std::string synced = insert("POST", "/p", kT0 + seconds(2)).id;
  const std::string failed = insert("POST", "/p", kT0 + seconds(3)).id;
  const std::string odd = insert("POST", "/p", kT0 + seconds(4)).id;
  set_status(in_flight, "in_flight");
  set_status(synced, "synced");
  set_status(failed, "failed");
  set_status(odd, "done");

  struct Case {
    std::optional<OutboxStatus> status;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, {odd, failed, synced, in_flight, pending}},
      {OutboxStatus::Pending, {pending}},  // the "done" row is not matched
      {OutboxStatus::InFlight, {in_flight}},
      {OutboxStatus::Synced, {synced}},
      {OutboxStatus::Failed, {failed}},
  };
  for (const Case& c : cases) {
    OutboxListArgs args;
    args.status = c.status;
    EXPECT_EQ(listed_ids(args), c.expected)
        << (c.status ? outbox_status_text(*c.status) : "no status");
  }
}

// A row with an unknown status text is reported as Pending when read. Yet the Pending filter
// compares stored text, so it does not find the row, and the stats count it under no status at
// all.
TEST_F(OutboxTest, UnknownStatusIsListedAsPendingAndCountedNowhere) {
  const std::string id = insert("POST", "/p", kT0).id;
  set_status(id, "done");

  const auto all = outbox_list(db_, {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, OutboxStatus::Pending);
  EXPECT_EQ(to_json(all[0])["status"], "pending");

  OutboxListArgs pending;
  pending.status = OutboxStatus::Pending;
  EXPECT_THAT(outbox_list(db_, pending), IsEmpty());

  const OutboxStats stats = outbox_stats(db_);
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.in_flight, 0);
  EXPECT_EQ(stats.synced, 0);
  EXPECT_EQ(stats.failed, 0);
  EXPECT_EQ(stats.oldest_pending_created_at, std::nullopt);
}

// Times that cannot be parsed are replaced by the now value passed in, while a NULL
// next_attempt_at stays nullopt.
TEST_F(OutboxTest, RowTimesThatDoNotParseReadAsNow) {
  const std::string id = insert("POST", "/p", kT0).id;
  exec("UPDATE outbox_entries SET created_at = 'yesterday', last_attempt_at = 'soon', "
       "next_attempt_at = NULL");
  const TimePoint now = core::from_utc(2030, 1, 2, 3, 4, 5);
  auto conn = db_->lock();
  auto s = conn->prepare("SELECT * FROM outbox_entries");
  ASSERT_TRUE(s.step());
  const OutboxEntry e = outbox_entry_from_row(s.row(), now);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.created_at, now);
  EXPECT_EQ(e.last_attempt_at, now);
  EXPECT_EQ(e.next_attempt_at, std::nullopt);
}

// The columns are selected in a shuffled order, so the row is only read correctly if it is read by
// column name.
TEST_F(OutboxTest, RowIsReadByColumnName) {
  EnqueueRequest r;
  r.method = "put";
  r.path = "/api/tables/3";
  r.body = {{"seats", 4}};
  r.restaurant_id = "r1";
  const std::string id = outbox_insert(db_, r, kT0).id;
  // Another offset is converted to UTC.
  exec("UPDATE outbox_entries SET last_attempt_at = '2025-03-01T10:15:02+01:00', "
       "last_error = 'network: refused', attempts = 2");

  auto conn = db_->lock();
  auto s = conn->prepare(
      "SELECT last_error, status, next_attempt_at, last_attempt_at, attempts, created_at, "
      "restaurant_id, headers_json, body_json, path, method, idempotency_key, id, synced_at "
      "FROM outbox_entries");
  ASSERT_TRUE(s.step());
  const OutboxEntry e = outbox_entry_from_row(s.row());
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.method, "PUT");
  EXPECT_EQ(e.path, "/api/tables/3");
  EXPECT_EQ(e.body_json, R"({"seats":4})");
  EXPECT_EQ(e.headers_json, "{}");
  EXPECT_EQ(e.restaurant_id, "r1");
  EXPECT_EQ(e.created_at, kT0);
  EXPECT_EQ(e.attempts, 2);
  EXPECT_EQ(e.last_attempt_at, core::from_utc(2025, 3, 1, 9, 15, 2));
  // next_attempt_at is still the insert time, because inserts are due at once.
  EXPECT_EQ(e.next_attempt_at, kT0);
  EXPECT_EQ(e.status, OutboxStatus::Pending);
  EXPECT_EQ(e.last_error, "network: refused");
}

// First, a selection without last_error is read; then the integer column attempts holds text. Both
// reads must throw SqliteError rather than fill in defaults.
TEST_F(OutboxTest, RowWithAMissingOrMistypedColumnIsAnError) {
  insert();
  auto conn = db_->lock();
  {
    auto s = conn->prepare(
        "SELECT id, idempotency_key, method, path, body_json, headers_json, restaurant_id, "
        "created_at, attempts, last_attempt_at, next_attempt_at, status FROM outbox_entries");
    ASSERT_TRUE(s.step());
    EXPECT_THROW(outbox_entry_from_row(s.row()), SqliteError);
  }
  conn->exec("UPDATE outbox_entries SET attempts = 'many'");
  auto s = conn->prepare("SELECT * FROM outbox_entries");
  ASSERT_TRUE(s.step());
  EXPECT_THROW(outbox_entry_from_row(s.row()), SqliteError);
}

// The JSON members follow the declared order of the fields, not alphabetical order. Unset optional
// fields appear as null. Times are written in UTC with Z, keeping the fraction when there is one
// and dropping it for whole seconds.
TEST(OutboxJson, RecordsKeepTheirDeclaredOrder) {
  OutboxEntry e;
  e.id = "e1";
  e.idempotency_key = "k1";
  e.method = "POST";
  e.path = "/p";
  e.body_json = R"({"a":1})";
  e.headers_json = "{}";
  e.created_at = kT0;
  e.attempts = 2;
  e.last_attempt_at = kT0 + seconds(5);
  e.status = OutboxStatus::InFlight;
  e.last_error = "503 down";
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":"e1","idempotency_key":"k1","method":"POST","path":"/p",)"
            R"("body_json":"{\"a\":1}","headers_json":"{}","restaurant_id":null,)"
            R"("created_at":"2025-03-01T09:15:02.123456700Z","attempts":2,)"
            R"("last_attempt_at":"2025-03-01T09:15:07.123456700Z","next_attempt_at":null,)"
            R"("status":"in_flight","last_error":"503 down"})");

  EnqueueResponse r{"i", "k", OutboxStatus::Pending, core::from_utc(2025, 3, 1, 9, 15, 2)};
  EXPECT_EQ(to_json(r).dump(),
            R"({"id":"i","idempotency_key":"k","status":"pending","queued_at":"2025-03-01T09:15:02Z"})");

  // The values are positional: pending, in_flight, synced and failed, then the oldest open time.
  OutboxStats s{1, 2, 3, 4, std::nullopt};
  EXPECT_EQ(to_json(s).dump(),
            R"({"pending":1,"in_flight":2,"synced":3,"failed":4,"oldest_pending_created_at":null})");
  s.oldest_pending_created_at = kT0;
  EXPECT_EQ(to_json(s)["oldest_pending_created_at"], "2025-03-01T09:15:02.123456700Z");
}

// An empty store must give the same JSON as a default-built OutboxStats. The oldest open time is
// the earliest created_at among the pending and in_flight rows.
TEST_F(OutboxTest, StatsCountEachStatusAndTheOldestOpenEntry) {
  OutboxStats empty = outbox_stats(db_);
  EXPECT_EQ(to_json(empty), to_json(OutboxStats{}));

  const std::string synced = insert("POST", "/p", kT0).id;
  const std::string failed = insert("POST", "/p", kT0 + seconds(1)).id;
  const std::string in_flight = insert("POST", "/p", kT0 + seconds(2)).id;
  const std::string pending1 = insert("POST", "/p", kT0 + seconds(3)).id;
  const std::string pending2 = insert("POST", "/p", kT0 + seconds(4)).id;
  set_status(synced, "synced");
  set_status(failed, "failed");
  set_status(in_flight, "in_flight");

  OutboxStats s = outbox_stats(db_);
  EXPECT_EQ(s.pending, 2);
  EXPECT_EQ(s.in_flight, 1);
  EXPECT_EQ(s.synced, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.oldest_pending_created_at, kT0 + seconds(2));  // in flight counts as open

  // Once the in_flight row is synced, the oldest open row is the first pending one, three seconds
  // after kT0.
  set_status(in_flight, "synced");
  EXPECT_EQ(outbox_stats(db_).oldest_pending_created_at, kT0 + seconds(3));

  set_status(pending1, "failed");
  set_status(pending2, "synced");
  s = outbox_stats(db_);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.synced, 3);
  // With no pending or in_flight rows left, the oldest open time is none, even though older synced
  // and failed rows exist.
  EXPECT_EQ(s.oldest_pending_created_at, std::nullopt);  // older failed/synced entries never set it
}

// A created_at that cannot be parsed gives no oldest time, but the row is still counted as
// pending.
TEST_F(OutboxTest, StatsOldestThatDoesNotParseIsNone) {
  insert("POST", "/p", kT0);
  exec("UPDATE outbox_entries SET created_at = 'not a time'");
  const OutboxStats s = outbox_stats(db_);
  EXPECT_EQ(s.pending, 1);
  EXPECT_EQ(s.oldest_pending_created_at, std::nullopt);
}

// A retry sets the status back to pending, makes the row due at the given time and clears
// last_error. The attempts count, last_attempt_at, synced_at, server_response and the key all stay
// as they were.
TEST_F(OutboxTest, RetryOfASyncedEntryMakesItDueAndKeepsItsHistory) {
  const EnqueueResponse resp = insert("POST", "/p", kT0);
  exec("UPDATE outbox_entries SET status = 'synced', synced_at = '2025-03-01T09:20:00+00:00', "
       "server_response = 'ok', attempts = 3, last_attempt_at = '2025-03-01T09:19:00+00:00', "
       "last_error = 'old'");
  const TimePoint at = kT0 + seconds(600);
  outbox_retry(db_, resp.id, at);

  const StoredRow row = stored(resp.id);
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.next_attempt_at, core::to_stored_time(at));
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.attempts, 3);
  EXPECT_EQ(row.last_attempt_at, "2025-03-01T09:19:00+00:00");
  EXPECT_EQ(row.synced_at, "2025-03-01T09:20:00+00:00");
  EXPECT_EQ(row.server_response, "ok");
  EXPECT_EQ(row.idempotency_key, resp.idempotency_key);
}

// The unknown id is refused by name, and the existing failed row keeps its status.
TEST_F(OutboxTest, RetryOfAnUnknownIdIsAnError) {
  const std::string id = insert("POST", "/p", kT0).id;
  set_status(id, "failed");
  try {
    outbox_retry(db_, "nope", kT0);
    FAIL() << "retry of an unknown id succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "no outbox entry with id nope");
  }
  EXPECT_EQ(stored(id).status, "failed");
}

// The delay for each failure number: 5, 15, 45 and 120 seconds, then 300 seconds for every later
// failure up to the nineteenth. From the twentieth failure on there is no delay, which means the
// outbox gives up.
TEST(OutboxBackoff, DelayByFailureNumber) {
  struct Case {
    std::int64_t n;
    std::optional<seconds> delay;
  };
  const Case cases[] = {{1, seconds(5)},   {2, seconds(15)},  {3, seconds(45)},
                        {4, seconds(120)}, {5, seconds(300)}, {19, seconds(300)},
                        {20, std::nullopt}, {21, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(outbox_backoff(c.n), c.delay) << c.n;
}

TEST_F(OutboxTest, FailuresFollowTheScheduleAndTheTwentiethGivesUp) {
  const std::string id = insert("POST", "/p", kT0).id;
  // This repeats the schedule tested in OutboxBackoff, so that the stored times can be checked for
  // each failure.
  const auto delay = [](int n) {
    switch (n) {
      case 1: return 5;
      case 2: return 15;
      case 3: return 45;
      case 4: return 120;
      default: return 300;
    }
  };
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE("failure " + std::to_string(n));
    const TimePoint at = kT0 + seconds(1000 * n) + std::chrono::milliseconds(n);
    const std::string message = "503 down #" + std::to_string(n);
    outbox_record_failure(db_, id, message, at);
    const StoredRow row = stored(id);
    EXPECT_EQ(row.attempts, n);
    EXPECT_EQ(row.last_attempt_at, core::to_stored_time(at));
    EXPECT_EQ(row.last_error, message);
    if (n < 20) {
      EXPECT_EQ(row.status, "pending");
      EXPECT_EQ(row.next_attempt_at, core::to_stored_time(at + seconds(delay(n))));
    } else {
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.next_attempt_at, std::nullopt);
    }
  }

  // A retry allows exactly one more delivery; its failure gives up again at once.
  const TimePoint retry_at = kT0 + seconds(90000);
  outbox_retry(db_, id, retry_at);
  StoredRow row = stored(id);
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.next_attempt_at, core::to_stored_time(retry_at));
  EXPECT_EQ(row.attempts, 20);
  EXPECT_EQ(row.last_error, std::nullopt);

  // The attempts count is now 21, for which outbox_backoff gives no delay, so this one failure
  // sets the row back to failed.
  outbox_record_failure(db_, id, "network: refused", retry_at + seconds(1));
  row = stored(id);
  EXPECT_EQ(row.attempts, 21);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.next_attempt_at, std::nullopt);
  EXPECT_EQ(row.last_error, "network: refused");
}

// Recording a failure for an id that does not exist neither throws nor changes any existing row.
TEST_F(OutboxTest, FailureOfAnUnknownIdChangesNothing) {
  const std::string id = insert("POST", "/p", kT0).id;
  EXPECT_NO_THROW(outbox_record_failure(db_, "nope", "500 x", kT0));
  const StoredRow row = stored(id);
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row_count(), 1);
}

// When the attempts value cannot be read, the call throws before it writes anything: last_error
// stays NULL and the status stays pending.
TEST_F(OutboxTest, FailureWhoseAttemptsCannotBeReadWritesNothing) {
  const std::string id = insert("POST", "/p", kT0).id;
  exec("UPDATE outbox_entries SET attempts = 'many'");
  EXPECT_THROW(outbox_record_failure(db_, id, "500 x", kT0), SqliteError);
  auto conn = db_->lock();
  auto s = conn->prepare("SELECT attempts, last_error, status FROM outbox_entries");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.row().text("attempts"), "many");
  EXPECT_TRUE(s.row().is_null("last_error"));
  EXPECT_EQ(s.row().text("status"), "pending");
}

}  // namespace
}  // namespace mirvak::store
