/*
 * Tests the shared health state: how status and tooltip follow from the WAN state and the pending
 * count, the snapshot's JSON form, and write_health. write_health applies a change to the handle,
 * recomputes status and tooltip, and, when status, WAN state or pending count changed, sends the
 * health event and then the tray tooltip. The HealthWriters fixture records events and tooltips in
 * one ordered list and can make either kind of send fail. Its tests cover change detection,
 * refused sends, lock release during a send, and concurrent writers.
 */
#include "sync/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/recording_sink.hpp"
#include "test_support.hpp"

namespace mirvak::sync {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Online with nothing pending is Ok, and online with anything pending is Degraded. Offline is
// Offline whatever the count. One order is singular, and the offline text appends "· N pending"
// only when N is above zero.
TEST(HealthTooltip, StatusAndTextFollowTheWanStateAndThePendingCount) {
  struct Case {
    bool online;
    std::uint32_t pending;
    HealthStatus status;
    const char* tooltip;
  } cases[] = {
      {true, 0, HealthStatus::Ok, "Mirvak POS — Online · synced"},
      {true, 1, HealthStatus::Degraded, "Mirvak POS — Online · 1 order waiting to sync"},
      {true, 2, HealthStatus::Degraded, "Mirvak POS — Online · 2 orders waiting to sync"},
      {true, 3, HealthStatus::Degraded, "Mirvak POS — Online · 3 orders waiting to sync"},
      {false, 0, HealthStatus::Offline, "Mirvak POS — Offline — orders saved locally"},
      {false, 1, HealthStatus::Offline, "Mirvak POS — Offline — orders saved locally · 1 pending"},
      {false, 3, HealthStatus::Offline, "Mirvak POS — Offline — orders saved locally · 3 pending"},
  };
  for (const auto& c : cases) {
    HealthSnapshot s;
    s.wan_online = c.online;
    s.outbox_pending = c.pending;
    // The status starts opposite to the expected one, so the test proves health_tooltip overwrites
    // the status instead of keeping it.
    s.status = c.online ? HealthStatus::Offline : HealthStatus::Ok;  // stale on purpose
    health_tooltip(s);
    EXPECT_EQ(s.status, c.status) << c.tooltip;
    EXPECT_EQ(s.tooltip, c.tooltip);
  }
}

// A new handle starts online, with status ok, zero pending, no last sync and the "starting…"
// tooltip. The JSON keys always come in the order status, wanOnline, outboxPending, lastSyncAt,
// tooltip.
TEST(HealthSnapshotJson, InitialValuesAndKeyOrder) {
  const HealthSnapshot initial = HealthHandle().snapshot();
  EXPECT_EQ(to_json(initial).dump(),
            R"({"status":"ok","wanOnline":true,"outboxPending":0,"lastSyncAt":null,"tooltip":"Mirvak POS — starting…"})");
  HealthSnapshot s;
  s.wan_online = false;
  // The largest 32-bit count, 4294967295, must appear in full in both the JSON and the tooltip
  // text.
  s.outbox_pending = 4294967295u;
  s.last_sync_at = "2025-03-01T09:15:02+00:00";
  health_tooltip(s);
  EXPECT_EQ(to_json(s).dump(),
            R"({"status":"offline","wanOnline":false,"outboxPending":4294967295,"lastSyncAt":"2025-03-01T09:15:02+00:00",)"
            R"("tooltip":"Mirvak POS — Offline — orders saved locally · 4294967295 pending"})");
  EXPECT_EQ(health_status_text(HealthStatus::Degraded), "degraded");
}

// The health's writers against a sink whose sends can be made to fail, and which can look at
// the health while an event is being sent.
struct HealthWriters : ::testing::Test {
  using Sink = mirvak::test::RecordingSink;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  HealthHandle health;
  void SetUp() override { test::capture_log().clear(); }

  // The events sent, name and payload text.
  std::vector<std::pair<std::string, std::string>> emitted() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : sink->sent())
      if (s.kind == Sink::Kind::Event) out.emplace_back(s.name, s.text);
    return out;
  }
  // The tooltips the "mirvak-tray" icon was given.
  std::vector<std::string> tips() const {
    std::vector<std::string> out;
    for (const auto& s : sink->sent())
      if (s.kind == Sink::Kind::Tooltip && s.name == kTrayId) out.push_back(s.text);
    return out;
  }
};

TEST_F(HealthWriters, OnlyStatusWanOrPendingChangesAreSent) {
  // The first probe finds the WAN online with nothing pending: the tooltip is recomputed and
  // stored, but nothing that is sent has changed.
  EXPECT_FALSE(write_health(*sink, health, [](HealthSnapshot& s) { s.wan_online = true; }));
  EXPECT_EQ(health.snapshot().tooltip, "Mirvak POS — Online · synced");
  EXPECT_THAT(emitted(), IsEmpty());
  EXPECT_THAT(tips(), IsEmpty());

  // The last sync time alone is stored, not sent.
  EXPECT_FALSE(write_health(*sink, health, [](HealthSnapshot& s) { s.last_sync_at = "2025-03-01T09:00:00+00:00"; }));
  EXPECT_EQ(health.snapshot().last_sync_at, "2025-03-01T09:00:00+00:00");
  EXPECT_THAT(emitted(), IsEmpty());

  // A pending count is sent, with the last sync time seen only now.
  EXPECT_TRUE(write_health(*sink, health, [](HealthSnapshot& s) { s.outbox_pending = 2; }));
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0].first, "app:health");
  EXPECT_EQ(emitted()[0].second,
            R"({"status":"degraded","wanOnline":true,"outboxPending":2,"lastSyncAt":"2025-03-01T09:00:00+00:00",)"
            R"("tooltip":"Mirvak POS — Online · 2 orders waiting to sync"})");
  EXPECT_THAT(tips(), ElementsAre("Mirvak POS — Online · 2 orders waiting to sync"));

  // The same count again: nothing.
  EXPECT_FALSE(write_health(*sink, health, [](HealthSnapshot& s) { s.outbox_pending = 2; }));
  // The WAN goes: status and WAN state change.
  EXPECT_TRUE(write_health(*sink, health, [](HealthSnapshot& s) { s.wan_online = false; }));
  // Offline with a different count: the status stays offline, the count alone is sent.
  EXPECT_TRUE(write_health(*sink, health, [](HealthSnapshot& s) { s.outbox_pending = 3; }));
  EXPECT_EQ(emitted().size(), 3u);
  EXPECT_THAT(tips(), ElementsAre("Mirvak POS — Online · 2 orders waiting to sync",
                                           "Mirvak POS — Offline — orders saved locally · 2 pending",
                                           "Mirvak POS — Offline — orders saved locally · 3 pending"));
  // Successful sends write nothing to the health log target.
  EXPECT_THAT(test::capture_log().take(core::log::targets::health), IsEmpty());
}

TEST_F(HealthWriters, FailuresToSendAreLoggedAndTheSnapshotKeepsItsValues) {
  sink->fail_events = true;
  sink->fail_tooltips = true;
  // With both sends refused, write_health still returns true and stores the new values. Each
  // refusal logs one WARN carrying the sink's reason, the event's before the tooltip's.
  EXPECT_TRUE(write_health(*sink, health, [](HealthSnapshot& s) { s.outbox_pending = 1; }));
  EXPECT_EQ(health.snapshot().outbox_pending, 1u);
  EXPECT_EQ(health.snapshot().status, HealthStatus::Degraded);
  EXPECT_THAT(test::capture_log().take(core::log::targets::health),
              ElementsAre("WARN failed to emit app:health: no web view", "WARN failed to update tray tooltip: tray gone"));

  // The event failing does not keep the tray from its update.
  sink->fail_tooltips = false;
  // Returning to zero pending is a change, so the "synced" tooltip reaches the tray even though
  // events still fail.
  EXPECT_TRUE(write_health(*sink, health, [](HealthSnapshot& s) { s.outbox_pending = 0; }));
  EXPECT_THAT(tips(), ElementsAre("Mirvak POS — Online · synced"));
}

TEST_F(HealthWriters, ASinkGetsTheEventThenTheTooltipAndEachRefusalStandsAlone) {
  using Sent = Sink::Sent;
  const std::string tip = "Mirvak POS — Online · 1 order waiting to sync";
  const Sent event{Sink::Kind::Event, std::string(kHealthEvent),
                   R"({"status":"degraded","wanOnline":true,"outboxPending":1,"lastSyncAt":null,"tooltip":")" + tip +
                       R"("})"};
  const Sent tooltip{Sink::Kind::Tooltip, std::string(kTrayId), tip};
  struct Case {
    bool fail_events, fail_tooltips;
    std::vector<Sent> sent;
    std::vector<std::string> lines;
  } cases[] = {
      {false, false, {event, tooltip}, {}},
      {true, false, {tooltip}, {"WARN failed to emit app:health: no web view"}},
      {false, true, {event}, {"WARN failed to update tray tooltip: tray gone"}},
  };
  // A new sink and handle for each case make every case start from the initial state. Setting one
  // pending order is a change, so both sends are attempted each time.
  for (const auto& c : cases) {
    Sink fresh_sink;
    fresh_sink.fail_events = c.fail_events;
    fresh_sink.fail_tooltips = c.fail_tooltips;
    HealthHandle fresh;
    EXPECT_TRUE(write_health(fresh_sink, fresh, [](HealthSnapshot& s) { s.outbox_pending = 1; }));
    EXPECT_EQ(fresh_sink.sent(), c.sent) << c.fail_events << c.fail_tooltips;
    EXPECT_EQ(test::capture_log().take(core::log::targets::health), c.lines);
  }
}

// on_event runs on the writing thread in the middle of the send and starts a reader of the
// snapshot. If write_health still held its lock, the read would block and the 2 s wait would
// expire. The reader seeing 5 shows the value was stored before the send began.
TEST_F(HealthWriters, TheLockIsReleasedBeforeTheEventIsSent) {
  // Another thread reads the snapshot while the event goes out; with the lock still held it
  // would wait until after the send.
  bool read_during_send = false;
  // The promise is shared so it stays alive for the reader thread, which is joined only after
  // write_health returns.
  auto done = std::make_shared<std::promise<HealthSnapshot>>();
  std::thread reader;
  sink->on_event = [&] {
    reader = std::thread([&, done] { done->set_value(health.snapshot()); });
    auto result = done->get_future();
    read_during_send = result.wait_for(2s) == std::future_status::ready;
    if (read_during_send) {
      EXPECT_EQ(result.get().outbox_pending, 5u);
    }
  };
  EXPECT_TRUE(write_health(*sink, health, [](HealthSnapshot& s) { s.outbox_pending = 5; }));
  reader.join();
  EXPECT_TRUE(read_during_send);
}

TEST_F(HealthWriters, ConcurrentWritersEachSendTheCopyTheyMade) {
  std::vector<std::thread> writers;
  // Writer 0 toggles the WAN state, and each other writer sets counts of the form i*10+w, so every
  // write differs from the last.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint32_t i = 1; i <= 50; ++i) {
        if (w == 0) write_health(*sink, health, [i](HealthSnapshot& s) { s.wan_online = i % 2 == 0; });
        else write_health(*sink, health, [i, w](HealthSnapshot& s) { s.outbox_pending = i * 10 + w; });
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto final = health.snapshot();
  HealthSnapshot expected = final;
  health_tooltip(expected);
  // After all writers finish, recomputing status and tooltip from the stored fields must give the
  // same snapshot.
  EXPECT_EQ(final, expected);  // status and tooltip agree with the fields
  // Each sent payload's status and tooltip must agree with that payload's own wanOnline and
  // outboxPending. This shows every send used the copy made for that write, not shared state read
  // later.
  for (const auto& p : sink->events("app:health")) {
    HealthSnapshot sent;
    sent.wan_online = p["wanOnline"].get<bool>();
    sent.outbox_pending = p["outboxPending"].get<std::uint32_t>();
    health_tooltip(sent);
    EXPECT_EQ(p["status"], health_status_text(sent.status));
    EXPECT_EQ(p["tooltip"], sent.tooltip);
  }
}

}  // namespace
}  // namespace mirvak::sync
