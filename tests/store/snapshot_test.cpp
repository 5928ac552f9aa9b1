/*
 * These tests check how menu snapshots are written and read against a temporary store. The fixture
 * writes with a clock fixed at kWriteTime and reads with one fixed at kReadTime. raw_rows and exec
 * bypass the snapshot functions to inspect or change the stored columns directly. The cases cover
 * lookup by kind, replacement of an existing row, the stored text forms, tolerance of damaged
 * columns, and error pass-through.
 */
#include "store/snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "support/temp_store.hpp"

namespace mirvak::store {
namespace {

namespace fs = std::filesystem;
using core::TimePoint;
using nlohmann::json;

// The 100 ms fraction shows up as ".100" in both the stored and the JSON time text.
const TimePoint kWriteTime = core::from_utc(2025, 3, 1, 9, 15, 2, 100'000'000);
const TimePoint kReadTime = core::from_utc(2025, 3, 2, 18, 0, 0);

// The returned clock always answers t, so every stamp in these tests is predictable.
core::ClockFn at(TimePoint t) {
  return [t] { return t; };
}

class SnapshotTest : public ::testing::Test {
 protected:
  // The clock passed here supplies the stored fetched_at, as the read-back in the second test
  // shows.
  void write(std::string kind, std::string restaurant, json data,
             std::optional<std::string> etag, TimePoint t = kWriteTime) {
    menu_snapshot_write(db_, {std::move(kind), std::move(restaurant), std::move(data), std::move(etag)},
                        at(t));
  }
  std::optional<MenuSnapshot> read(std::string_view kind) {
    // Reading with kReadTime lets the damaged-time cases show that an unparseable stored time
    // falls back to the read clock.
    return menu_snapshot_read(db_, kind, at(kReadTime));
  }

  struct RawRow {
    std::string restaurant_id, data_json, fetched_at;
    std::optional<std::string> etag;
  };
  // The lock guard is held for as long as the statement runs. The rows come back exactly as
  // stored, without the parsing that menu_snapshot_read does.
  std::vector<RawRow> raw_rows(std::string_view kind) {
    auto guard = db_->lock();
    auto s = guard->prepare(
        "SELECT restaurant_id, data_json, fetched_at, etag FROM menu_snapshot WHERE kind = ?");
    s.bind_text(1, kind);
    std::vector<RawRow> out;
    while (s.step())
      out.push_back({s.row().text(0), s.row().text(1), s.row().text(2), s.row().optional_text(3)});
    return out;
  }
  void exec(const std::string& sql) {
    auto guard = db_->lock();
    guard->exec(sql);
  }

  mirvak::test::TempStore temp_store_;
  DbHandle db_ = temp_store_.db();
};

TEST_F(SnapshotTest, KindNeverWrittenReadsNone) {
  EXPECT_FALSE(read("items").has_value());
  write("items", "r-1", json::array(), std::nullopt);
  EXPECT_FALSE(read("categories").has_value());
}

TEST_F(SnapshotTest, WrittenObjectReadsBackInRecordOrderWithSortedData) {
  // Written member by member in a non-sorted order, nested objects included.
  const auto data = json::parse(R"({"zeta":1,"alpha":[{"y":true,"b":null}],"mid":{"k2":"v","k1":2.5}})");
  write("items", "r-1", data, "W/\"abc\"");

  const auto snap = read("items");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->kind, "items");
  EXPECT_EQ(snap->restaurant_id, "r-1");
  EXPECT_EQ(snap->data, data);
  EXPECT_EQ(snap->fetched_at, kWriteTime);
  EXPECT_EQ(snap->etag, "W/\"abc\"");
  // Record fields come out in declaration order, but the data keys come out sorted at every level.
  // The time is written in UTC with a "Z" and milliseconds.
  EXPECT_EQ(to_json(*snap).dump(),
            R"({"kind":"items","restaurant_id":"r-1",)"
            R"("data":{"alpha":[{"b":null,"y":true}],"mid":{"k1":2.5,"k2":"v"},"zeta":1},)"
            R"("fetched_at":"2025-03-01T09:15:02.100Z","etag":"W/\"abc\""})");

  // Stored: compact JSON text and the "+00:00" time form.
  const auto rows = raw_rows("items");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].data_json, R"({"alpha":[{"b":null,"y":true}],"mid":{"k1":2.5,"k2":"v"},"zeta":1})");
  EXPECT_EQ(rows[0].fetched_at, "2025-03-01T09:15:02.100+00:00");
}

// Case, leading or trailing spaces and prefixes all make a different kind, so only the exact
// strings match.
TEST_F(SnapshotTest, KindsCompareExactly) {
  write("items", "r-1", json{{"n", 1}}, std::nullopt);
  write("Items", "r-2", json{{"n", 2}}, std::nullopt);
  for (const char* other : {"ITEMS", "items ", " items", "item"})
    EXPECT_FALSE(read(other).has_value()) << other;
  EXPECT_EQ(read("items")->data, json({{"n", 1}}));
  EXPECT_EQ(read("Items")->data, json({{"n", 2}}));
  EXPECT_EQ(read("Items")->restaurant_id, "r-2");
}

// A kind holds a single row, and a second write overwrites every column of it. An etag of nullopt
// becomes SQL NULL, which reads back as JSON null.
TEST_F(SnapshotTest, SecondWriteReplacesTheRowAndAbsentEtagStoresNull) {
  write("items", "r-1", json{{"v", 1}}, "e1", kWriteTime);
  const TimePoint later = kWriteTime + std::chrono::seconds(30);
  write("items", "r-2", json{{"v", 2}}, std::nullopt, later);

  const auto rows = raw_rows("items");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].restaurant_id, "r-2");
  EXPECT_EQ(rows[0].data_json, R"({"v":2})");
  EXPECT_EQ(rows[0].fetched_at, core::to_stored_time(later));
  EXPECT_EQ(rows[0].etag, std::nullopt);

  const auto snap = read("items");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->fetched_at, later);
  EXPECT_EQ(to_json(*snap)["etag"], nullptr);
}

TEST_F(SnapshotTest, NullDataStoresTheTextNull) {
  write("taxes", "r-1", nullptr, std::nullopt);
  const auto rows = raw_rows("taxes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].data_json, "null");
  const auto snap = read("taxes");
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->data.is_null());
}

// Unreadable data JSON, whether malformed, empty or followed by trailing text, reads as null. An
// unparseable time, or one in a space-separated form without an offset, reads as kReadTime.
// 10:15:02.100+01:00 converts to 09:15:02.100 UTC, which equals kWriteTime.
TEST_F(SnapshotTest, DamagedColumnsStillRead) {
  struct Case {
    const char* data_json;
    const char* fetched_at;
    json data;
    TimePoint fetched;
  };
  const Case cases[] = {
      {"{not json", "2025-03-01T09:15:02.100+00:00", nullptr, kWriteTime},
      {"", "2025-03-01T09:15:02.100+00:00", nullptr, kWriteTime},
      {R"({"a":1} trailing)", "2025-03-01T09:15:02.100+00:00", nullptr, kWriteTime},
      {R"({"a":1})", "yesterday", json{{"a", 1}}, kReadTime},
      {R"({"a":1})", "2025-03-01 09:15:02", json{{"a", 1}}, kReadTime},
      // Another offset is read and converted to UTC.
      {"[1,2]", "2025-03-01T10:15:02.100+01:00", json{1, 2}, kWriteTime},
  };
  for (const Case& c : cases) {
    // The table is emptied for each case, so the read can only find the row inserted for that
    // case.
    exec("DELETE FROM menu_snapshot");
    {
      auto guard = db_->lock();
      auto s = guard->prepare(
          "INSERT INTO menu_snapshot (kind, restaurant_id, data_json, fetched_at, etag) "
          "VALUES ('items', 'r-1', ?, ?, NULL)");
      s.bind_all(std::string(c.data_json), std::string(c.fetched_at));
      s.run();
    }
    const auto snap = read("items");
    ASSERT_TRUE(snap.has_value()) << c.data_json;
    EXPECT_EQ(snap->data, c.data) << c.data_json;
    EXPECT_EQ(snap->fetched_at, c.fetched) << c.fetched_at;
    EXPECT_EQ(snap->restaurant_id, "r-1");
  }
}

TEST_F(SnapshotTest, StoreErrorsPassThroughWithoutContextAndLeaveTheRow) {
  write("items", "r-1", json{{"v", 1}}, "e1");
  // The trigger aborts only on UPDATE, so the second write fails only if it updates the existing
  // row.
  exec("CREATE TRIGGER no_update BEFORE UPDATE ON menu_snapshot "
       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  try {
    write("items", "r-2", json{{"v", 2}}, std::nullopt);
    FAIL() << "the upsert should fail";
  } catch (const core::Error& e) {
    // The message is SQLite's text unchanged, with no context added by the snapshot layer.
    EXPECT_EQ(e.chain_text(), "database or disk is full");
  }
  const auto rows = raw_rows("items");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].restaurant_id, "r-1");
  EXPECT_EQ(rows[0].etag, "e1");
  // The lock was given back.
  EXPECT_TRUE(read("items").has_value());

  // With the table gone, read must throw instead of returning an empty result.
  exec("DROP TABLE menu_snapshot");
  try {
    read("items");
    FAIL() << "the read should fail";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "no such table: menu_snapshot");
  }
}

}  // namespace
}  // namespace mirvak::store
