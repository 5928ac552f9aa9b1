// The round trip of a small command through the real web view and its page bridge. Needs a
// display: xvfb-run -a dbus-run-session -- build/bench/bridge_bench
//
// The page makes its calls one after the other, each awaiting the previous reply. One iteration
// is the time between two consecutive calls arriving on the native side: the reply leaving the
// shell, crossing to the page, resolving the promise, and the next call coming back. Measured on
// the native clock, because page timers are coarsened.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirvak;
using Clock = std::chrono::steady_clock;

constexpr const char* kPage =
    "data:text/html,<html><body><script>"
    "window.__shell.listen('go', async (e) => {"
    "  for (let i = 0; i < e.payload.count; i++) await window.__shell.invoke('ping', { n: i });"
    "});"
    "window.__shell.invoke('ready');"
    "</script></body></html>";

struct Rig {
  std::unique_ptr<shell::App> app;
  std::shared_ptr<shell::AppHandle> handle;
  bool ready = false;
  std::vector<Clock::time_point> arrivals;

  Rig() {
    shell::Builder builder(shell::gtk::backend());
    builder.command_handler([this](shell::AppHandle&, shell::CommandCall& call) {
      if (call.name == "ready") {
        ready = true;
      } else if (call.name == "ping") {
        arrivals.push_back(Clock::now());
        // A small record, as most replies are.
        nlohmann::ordered_json reply;
        reply["n"] = call.payload.json().value("n", 0);
        reply["ok"] = true;
        call.responder.resolve(reply);
        return true;
      } else {
        return false;
      }
      call.responder.resolve(nlohmann::json(nullptr));
      return true;
    });
    shell::AppConfig cfg;
    cfg.product_name = "Mirvak POS";
    cfg.version = "1.0.0";
    cfg.identifier = "bench.mirvak.bridge";
    shell::WindowConfig w;
    w.label = "main";
    w.title = "bridge bench";
    w.url = kPage;
    w.width = 400;
    w.height = 300;
    cfg.windows.push_back(w);
    app = builder.build(std::move(cfg));
    handle = app->handle();
    if (!run_until([&] { return ready; }, std::chrono::seconds(30))) throw std::runtime_error("the page never got ready");
  }

  // The real loop blocks in the main context; so does this one.
  template <typename Pred>
  bool run_until(Pred pred, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    guint tick = g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!pred() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return pred();
  }
};

void BM_BridgeRoundTrip(benchmark::State& state) {
  static Rig rig;
  const auto calls = static_cast<std::size_t>(state.max_iterations) + 1;
  rig.arrivals.clear();
  rig.arrivals.reserve(calls);
  nlohmann::json go;
  go["count"] = calls;
  rig.handle->emit("go", go);
  if (!rig.run_until([&] { return !rig.arrivals.empty(); }, std::chrono::seconds(30))) {
    state.SkipWithError("the first call never arrived");
    return;
  }
  std::vector<double> samples;
  samples.reserve(calls);
  std::size_t i = 0;
  for (auto _ : state) {
    if (!rig.run_until([&] { return rig.arrivals.size() > i + 1; }, std::chrono::seconds(30))) {
      state.SkipWithError("a call never arrived");
      return;
    }
    double seconds = std::chrono::duration<double>(rig.arrivals[i + 1] - rig.arrivals[i]).count();
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
    ++i;
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  state.counters["p50_us"] = at(0.50) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
  state.counters["max_us"] = samples.back() * 1e6;
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The web view keeps caches and data under the XDG folders: a private set, removed afterwards.
  std::string tmpl = (fs::temp_directory_path() / "mirvak-bridge-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("MIRVAK_DATA_DIR", (root / "home").c_str(), 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::error_code ec;
  fs::remove_all(root, ec);
  // The window system is not torn down piece by piece at exit.
  std::_Exit(0);
}
