/*
 * Tests the WAN connectivity probe: how its address and HTTP client options are derived, how a
 * single probe classifies a local fake server's answers, and how the background task updates
 * shared health through an event sink. The ProbeTest fixture gives each test a private home and a
 * fake cloud whose reply status and delay come from atomics the test changes while probes run. Its
 * runtime is stopped in TearDown, so probe tasks end before the server and the atomics are
 * destroyed.
 */
#include "sync/connectivity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime.hpp"
#include "support/recording_sink.hpp"
#include "test_support.hpp"

namespace mirvak::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::FakeCloud;
using test::Received;
using test::Reply;

// probe_address strips trailing slashes, keeps any path prefix of the base and appends
// /api/health, so an empty base gives the bare path. The probe client has a 5 s overall timeout, a
// fixed user agent, and no connect or pool-idle timeout. The default period between probes is 15
// s.
TEST(ProbeSettings, AddressAndClient) {
  EXPECT_EQ(probe_address("https://pos.mirvak.example"), "https://pos.mirvak.example/api/health");
  EXPECT_EQ(probe_address("https://pos.mirvak.example///"), "https://pos.mirvak.example/api/health");
  EXPECT_EQ(probe_address("http://127.0.0.1:8080/till/"), "http://127.0.0.1:8080/till/api/health");
  EXPECT_EQ(probe_address(""), "/api/health");
  const auto o = probe_client_options();
  EXPECT_EQ(o.timeout, 5s);
  EXPECT_EQ(o.user_agent, "mirvak-pos-desktop/connectivity-probe");
  EXPECT_EQ(o.connect_timeout, std::nullopt);
  EXPECT_EQ(o.pool_idle_timeout, std::nullopt);
  EXPECT_EQ(ProbeOptions{}.period, std::chrono::steady_clock::duration(15s));
}

// Members are destroyed in reverse order: rt first, then server. The server's reply lambda reads
// status and delay_ms through this, so it never outlives those atomics.
class ProbeTest : public ::testing::Test {
 protected:
  test::PrivateHome home;
  std::atomic<int> status{200};
  std::atomic<int> delay_ms{0};
  std::unique_ptr<FakeCloud> server;
  core::Runtime rt;

  void SetUp() override {
    test::bypass_proxies();
    // The capture logger is shared by the whole test program, so records from earlier tests are
    // cleared before each test.
    test::capture_log().clear();
    server = std::make_unique<FakeCloud>(
        [this](const Received&) { return Reply{status.load(), "{}", std::chrono::milliseconds(delay_ms.load())}; });
  }
  void TearDown() override { rt.stop(); }
  std::string url() const { return server->base() + "/api/health"; }
};

// Every answered status below 500, including redirects and 4xx, counts as online. Statuses 500 to
// 599 count as offline.
TEST_F(ProbeTest, StatusesBelow500AreOnlineTheRestAndTransportErrorsOffline) {
  core::HttpClientOptions quick = probe_client_options();
  // A 400 ms timeout keeps the slow-server case short.
  quick.timeout = 400ms;
  const core::HttpClient client(quick);
  struct Case {
    int status;
    bool online;
  } cases[] = {{200, true}, {204, true}, {301, true}, {401, true}, {404, true}, {499, true},
               {500, false}, {503, false}, {599, false}};
  for (const auto& c : cases) {
    // Storing into the atomic changes the reply the fake server gives to the next request.
    status = c.status;
    EXPECT_EQ(test::await_on(rt, probe_once(client, url())), c.online) << c.status;
  }
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/health");
  EXPECT_THAT(requests[0].values("User-Agent"), ElementsAre("mirvak-pos-desktop/connectivity-probe"));

  // Too slow, nothing listening, an address that does not parse.
  status = 200;
  // The server waits 1500 ms but the client gives up at 400 ms. The probe must therefore report
  // offline in well under 1200 ms, showing that the client's timeout bounds the wait.
  delay_ms = 1500;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::await_on(rt, probe_once(client, url())));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  EXPECT_FALSE(test::await_on(rt, probe_once(client, "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/health")));
  // An unparseable address and a relative path both yield offline instead of throwing.
  EXPECT_FALSE(test::await_on(rt, probe_once(client, "not a url")));
  EXPECT_FALSE(test::await_on(rt, probe_once(client, "/api/health")));
}

TEST_F(ProbeTest, TaskWritesTheWanStateAndLogsOnlyChanges) {
  auto sink = std::make_shared<mirvak::test::RecordingSink>();
  auto health = std::make_shared<HealthHandle>();
  // The icon shows the tooltip it was built with until the first one sent.
  const std::string built_with = health->snapshot().tooltip;
  auto tooltips = [&] {
    std::vector<std::string> shown{built_with};
    for (auto& tip : sink->tooltips(kTrayId)) shown.push_back(std::move(tip));
    return shown;
  };

  ProbeOptions options;
  // A 50 ms period lets several probes run within the test's waits.
  options.period = 50ms;
  options.client.timeout = 1s;
  start_connectivity_probe(sink, url(), health, rt, options);

  // The first probe: online, nothing pending. The tooltip is recomputed silently.
  ASSERT_TRUE(server->wait_for_requests(3));
  EXPECT_EQ(health->snapshot().tooltip, "Mirvak POS — Online · synced");
  EXPECT_THAT(sink->events("app:health"), IsEmpty());
  EXPECT_THAT(tooltips(), ElementsAre("Mirvak POS — starting…"));
  EXPECT_THAT(test::capture_log().take(core::log::targets::connectivity), IsEmpty());

  // The WAN goes: one line, one event, however many probes follow.
  status = 503;
  ASSERT_TRUE(sink->wait_for_event("app:health", 1));
  const std::size_t seen = server->count();
  // Three more probes after the first offline event show that repeated offline results send
  // nothing further.
  ASSERT_TRUE(server->wait_for_requests(seen + 3));
  EXPECT_EQ(sink->events("app:health").size(), 1u);
  EXPECT_EQ(sink->events("app:health")[0]["wanOnline"], false);
  EXPECT_FALSE(health->snapshot().wan_online);
  EXPECT_THAT(tooltips(), ElementsAre("Mirvak POS — starting…", "Mirvak POS — Offline — orders saved locally"));
  EXPECT_THAT(test::capture_log().take(core::log::targets::connectivity),
              ElementsAre("INFO connectivity: WAN offline (" + url() + ")"));

  // A 404 is an answer from the network: online again.
  status = 404;
  ASSERT_TRUE(sink->wait_for_event("app:health", 2));
  EXPECT_EQ(sink->events("app:health")[1]["status"], "ok");
  EXPECT_THAT(test::capture_log().take(core::log::targets::connectivity),
              ElementsAre("INFO connectivity: WAN online (" + url() + ")"));

  // The task count dropping to zero after stop shows that the probe task exits when the runtime
  // stops.
  rt.stop();
  EXPECT_EQ(rt.task_count(), 0u);
}

TEST_F(ProbeTest, ThroughItsSinkEachChangeSendsTheHealthEventThenTheTooltip) {
  using Sink = mirvak::test::RecordingSink;
  using Sent = Sink::Sent;
  auto sink = std::make_shared<Sink>();
  auto health = std::make_shared<HealthHandle>();
  ProbeOptions options;
  options.period = 50ms;
  options.client.timeout = 1s;
  // Setting 503 before start makes the first probe already differ from the initial online state.
  status = 503;  // the first probe already differs from the initial state
  start_connectivity_probe(sink, url(), health, rt, options);
  // Two sends are one change: the health event, then the tooltip. The switch to 204 adds the next
  // pair, and the payload keys follow the snapshot's JSON order.
  ASSERT_TRUE(sink->wait_for(2));
  status = 204;
  ASSERT_TRUE(sink->wait_for(4));
  const std::string offline = "Mirvak POS — Offline — orders saved locally";
  const std::string online = "Mirvak POS — Online · synced";
  EXPECT_THAT(sink->sent(),
              ElementsAre(Sent{Sink::Kind::Event, std::string(kHealthEvent),
                               R"({"status":"offline","wanOnline":false,"outboxPending":0,"lastSyncAt":null,"tooltip":")" +
                                   offline + R"("})"},
                          Sent{Sink::Kind::Tooltip, std::string(kTrayId), offline},
                          Sent{Sink::Kind::Event, std::string(kHealthEvent),
                               R"({"status":"ok","wanOnline":true,"outboxPending":0,"lastSyncAt":null,"tooltip":")" +
                                   online + R"("})"},
                          Sent{Sink::Kind::Tooltip, std::string(kTrayId), online}));
  rt.stop();
}

TEST_F(ProbeTest, TaskEndsWhenItsClientCannotBeBuilt) {
  auto sink = std::make_shared<mirvak::test::RecordingSink>();
  auto health = std::make_shared<HealthHandle>();
  ProbeOptions options;
  // The CR LF in the user agent makes the client options invalid. Awaiting connectivity_probe
  // directly shows it returns after one error line, sends no request and leaves the initial WAN
  // state untouched.
  options.client.user_agent = "bad\r\nagent";
  test::await_on(rt, connectivity_probe(sink, url(), health, options));
  const auto logged = test::capture_log().take(core::log::targets::connectivity);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("ERROR connectivity: couldn't build probe client: invalid http client options"));
  EXPECT_EQ(server->count(), 0u);
  EXPECT_TRUE(health->snapshot().wan_online);
}

}  // namespace
}  // namespace mirvak::sync
