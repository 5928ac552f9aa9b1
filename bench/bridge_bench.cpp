// The round trip of a small command through the real web view and its page bridge, beside the
// bare round trip of a script-message handler with reply on a plain web view, which is the floor
// the bridge is built on. Needs a display: xvfb-run -a dbus-run-session -- build/bench/bridge_bench
//
// The page makes its calls one after the other, each awaiting the previous reply. One iteration
// is the time between two consecutive calls arriving on the native side: the reply leaving the
// shell, crossing to the page, resolving the promise, and the next call coming back. Measured on
// the native clock, because page timers are coarsened.
//
// The two are measured together, in alternating blocks of calls after an untimed warm-up, so
// that both meet the same load of the machine; each benchmark then reports its own calls (its CPU
// column is therefore empty), and the bridge's figures are also printed as multiples of the bare
// ones.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirvak;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlocks = 10;
constexpr std::size_t kBlockCalls = 100;
constexpr std::size_t kWarmUpCalls = 500;

// The real loop blocks in the main context; so does this one.
template <typename Pred>
bool run_until(Pred pred, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  guint tick = g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

// A page that makes chains of calls, and the times its calls arrive.
class Rig {
 public:
  virtual ~Rig() = default;
  // The page makes `calls` calls, one after the other.
  virtual void start(std::size_t calls) = 0;

  // Runs one chain; the gaps between its arrivals go to `gaps` (in seconds).
  void chain(std::size_t calls, std::vector<double>* gaps) {
    arrivals.clear();
    arrivals.reserve(calls);
    start(calls);
    if (!run_until([&] { return arrivals.size() >= calls; }, std::chrono::seconds(60)))
      throw std::runtime_error("a call never arrived");
    if (gaps)
      for (std::size_t i = 1; i < calls; ++i)
        gaps->push_back(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
  }

 protected:
  void wait_ready() {
    if (!run_until([&] { return ready; }, std::chrono::seconds(30)))
      throw std::runtime_error("the page never got ready");
  }
  bool ready = false;
  std::vector<Clock::time_point> arrivals;
};

// Both pages come from one loopback server, as a POS page comes from its origin: the shell
// answers its own commands only for granted origins.
const char* page_for(const std::string& target);

test::FakeHttpServer& pages() {
  static test::FakeHttpServer server([](const test::ReceivedRequest& r) {
    const std::string body = page_for(r.target);
    return test::html_reply(body, body.empty() ? "404 Not Found" : "200 OK");
  });
  return server;
}

// ---------------------------------------------------------------- through the page bridge

constexpr const char* kBridgePage =
    "<html><body><script>"
    "window.__shell.listen('go', async (e) => {"
    "  for (let i = 0; i < e.payload.count; i++) await window.__shell.invoke('ping', { n: i });"
    "});"
    "window.__shell.invoke('ready');"
    "</script></body></html>";

class BridgeRig final : public Rig {
 public:
  BridgeRig() {
    shell::Builder builder(shell::gtk::backend());
    // Only pages of a granted origin reach the shell's own commands.
    builder.own_command_origins({pages().base()});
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
    w.url = pages().base() + "/bridge";
    w.width = 400;
    w.height = 300;
    cfg.windows.push_back(w);
    app_ = builder.build(std::move(cfg));
    handle_ = app_->handle();
    wait_ready();
  }

  void start(std::size_t calls) override {
    nlohmann::json go;
    go["count"] = calls;
    handle_->emit("go", go);
  }

 private:
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<shell::AppHandle> handle_;
};

// ---------------------------------------------------------------- bare handler with reply

// No shell: the page posts straight to a handler in its own world and awaits the reply.
constexpr const char* kBarePage =
    "<html><body><script>"
    "const h = window.webkit.messageHandlers.bare;"
    "window.go = async (count) => {"
    "  for (let i = 0; i < count; i++) await h.postMessage({ n: i });"
    "};"
    "h.postMessage('ready');"
    "</script></body></html>";

class BareRig final : public Rig {
 public:
  BareRig() {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display");
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view_, (pages().base() + "/bare").c_str());
    wait_ready();
  }

  void start(std::size_t calls) override {
    std::string script = "go(" + std::to_string(calls) + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  // Answered at once, with the same small record the bridge's ping returns.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* rig = static_cast<BareRig*>(data);
    JSCContext* context = jsc_value_get_context(message);
    JSCValue* value = nullptr;
    if (jsc_value_is_string(message)) {
      rig->ready = true;
      value = jsc_value_new_null(context);
    } else {
      rig->arrivals.push_back(Clock::now());
      JSCValue* n = jsc_value_object_get_property(message, "n");
      std::string text = "{\"n\":" + std::to_string(jsc_value_to_int32(n)) + ",\"ok\":true}";
      g_object_unref(n);
      value = jsc_value_new_string(context, text.c_str());
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }

  WebKitWebView* view_ = nullptr;
};

const char* page_for(const std::string& target) {
  if (target == "/bridge") return kBridgePage;
  if (target == "/bare") return kBarePage;
  return "";
}

// ---------------------------------------------------------------- the two, side by side

struct Samples {
  std::vector<double> bridge, bare;  // seconds, in the order measured
  std::string error;
};

const Samples& samples() {
  static const Samples measured = [] {
    Samples s;
    try {
      // Never torn down: see the end of main.
      static BridgeRig bridge;
      static BareRig bare;
      bridge.chain(kWarmUpCalls, nullptr);
      bare.chain(kWarmUpCalls, nullptr);
      // A chain of n + 1 calls gives n gaps. Which goes first changes from block to block.
      for (std::size_t b = 0; b < kBlocks; ++b) {
        if (b % 2) {
          bare.chain(kBlockCalls + 1, &s.bare);
          bridge.chain(kBlockCalls + 1, &s.bridge);
        } else {
          bridge.chain(kBlockCalls + 1, &s.bridge);
          bare.chain(kBlockCalls + 1, &s.bare);
        }
      }
    } catch (const std::exception& e) {
      s.error = e.what();
    }
    return s;
  }();
  return measured;
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
};
Figures bridge_figures, bare_figures;

void report(benchmark::State& state, const std::vector<double>& gaps, Figures& out) {
  if (!samples().error.empty()) {
    state.SkipWithError(samples().error.c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(gaps[i++]);
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))]; };
  out = Figures{at(0.50), at(0.99)};
  state.counters["p50_us"] = out.p50 * 1e6;
  state.counters["p99_us"] = out.p99 * 1e6;
  state.counters["max_us"] = sorted.back() * 1e6;
}

void BM_BridgeRoundTrip(benchmark::State& state) { report(state, samples().bridge, bridge_figures); }
void BM_BareRoundTrip(benchmark::State& state) { report(state, samples().bare, bare_figures); }
BENCHMARK(BM_BridgeRoundTrip)->Iterations(kBlocks * kBlockCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRoundTrip)->Iterations(kBlocks * kBlockCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
  if (bridge_figures.p50 > 0 && bare_figures.p50 > 0)
    std::printf("bridge / bare: p50 %.2fx, p99 %.2fx\n", bridge_figures.p50 / bare_figures.p50,
                bridge_figures.p99 / bare_figures.p99);
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::error_code ec;
  fs::remove_all(root, ec);
  // The window system is not torn down piece by piece at exit.
  std::_Exit(0);
}
