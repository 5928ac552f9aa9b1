// The sync daemon's passes against a local server that answers 200 at once: what one pass of
// ten deliveries costs, and what draining a backlog of 1000 entries costs per entry. The
// network is loopback, so this is the daemon's own overhead plus one HTTP exchange per entry.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "store/db.hpp"
#include "store/outbox.hpp"
#include "support/temp_store.hpp"
#include "sync/sync.hpp"
#include "sync/test_support.hpp"

namespace {

using namespace mirvak;
using Clock = std::chrono::steady_clock;

struct Setup {
  sync::test::PrivateHome home;
  sync::test::FakeCloud cloud;
  mirvak::test::TempStore temp_store;
  store::DbHandle db = temp_store.db();
  core::Runtime rt;
  std::unique_ptr<sync::SyncDaemon> daemon;

  Setup() {
    sync::test::bypass_proxies();
    home.set("MIRVAK_CLOUD_URL", cloud.base());
    daemon = std::make_unique<sync::SyncDaemon>(nullptr, nullptr, db);
  }

  void enqueue(int n) {
    store::EnqueueRequest r;
    r.method = "POST";
    r.path = "/api/orders";
    r.body = nlohmann::json::parse(
        R"({"table":"T4","lines":[{"sku":"espresso","qty":2,"price":2.5},)"
        R"({"sku":"croissant","qty":1,"price":1.9}],"note":"no sugar","total":6.9})");
    r.headers = {{"X-Trace-Id", "bench"}};
    r.restaurant_id = "rest-1";
    for (int i = 0; i < n; ++i) store::outbox_insert(db, r);
  }
  std::size_t pass() { return sync::test::await_on(rt, daemon->pass()); }
};

// One pass over a batch of ten due entries.
void pass_of_10(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    state.PauseTiming();
    s.enqueue(10);
    state.ResumeTiming();
    if (s.pass() != 10) {
      state.SkipWithError("a delivery failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(pass_of_10)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1000 pending entries drained pass by pass (100 passes of ten).
void drain_1000(benchmark::State& state) {
  Setup s;
  double total_us = 0;
  std::int64_t passes = 0, entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.enqueue(1000);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    for (;;) {
      const std::size_t n = s.pass();
      if (n == 0) break;
      ++passes;
      entries += static_cast<std::int64_t>(n);
    }
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  if (entries != 1000 * state.iterations()) state.SkipWithError("not every entry was delivered");
  state.SetItemsProcessed(entries);
  state.counters["passes"] = static_cast<double>(passes) / static_cast<double>(state.iterations());
  state.counters["us_per_pass"] = total_us / static_cast<double>(passes);
  state.counters["us_per_entry"] = total_us / static_cast<double>(entries);
}
BENCHMARK(drain_1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
