// Rows per second of outbox_insert beside a bare prepared INSERT of the same row on a
// connection opened the same way, to show what the queue adds over SQLite itself. Both write
// random v4 keys, so the ratio printed at the end leaves key order out of it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "store/db.hpp"
#include "store/outbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirvak;

// A fresh store file in its own temporary folder, removed afterwards.
class TempStore {
 public:
  TempStore() {
    std::string tmpl = (fs::temp_directory_path() / "mirvak-outbox-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    db_ = store::open_db_at(dir_ / "mirvak.db");
  }
  ~TempStore() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const store::DbHandle& db() const { return db_; }

 private:
  fs::path dir_;
  store::DbHandle db_;
};

store::EnqueueRequest sample_request() {
  store::EnqueueRequest r;
  r.method = "post";
  r.path = "/api/orders";
  r.body = nlohmann::json::parse(
      R"({"table":"T4","lines":[{"sku":"espresso","qty":2,"price":2.5},)"
      R"({"sku":"croissant","qty":1,"price":1.9}],"note":"no sugar","total":6.9})");
  r.headers = {{"X-Trace-Id", "bench"}};
  r.restaurant_id = "rest-1";
  return r;
}

void outbox_insert(benchmark::State& state) {
  TempStore store;
  const store::EnqueueRequest request = sample_request();
  for (auto _ : state) benchmark::DoNotOptimize(store::outbox_insert(store.db(), request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(outbox_insert);

// The same ten columns bound on a statement prepared once; the random id and key of every
// row, the JSON texts and the time made before the timed loop, and the store lock taken once
// for the whole run.
void raw_prepared_insert(benchmark::State& state) {
  TempStore store;
  const store::EnqueueRequest request = sample_request();
  constexpr std::size_t kUuid = 36;
  std::string keys;  // id then idempotency key of each row, back to back
  keys.reserve(2 * kUuid * static_cast<std::size_t>(state.max_iterations));
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    keys += core::uuid_v4();
    keys += core::uuid_v4();
  }
  const std::string body = request.body.dump();
  const std::string headers = nlohmann::json(request.headers).dump();
  const std::string created_at = core::to_stored_time(core::now());
  auto conn = store.db()->lock();
  sqlite3* db = conn->raw();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO outbox_entries (id, idempotency_key, method, path, "
                         "body_json, headers_json, restaurant_id, created_at, status, "
                         "next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9)",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  auto text = [stmt](int i, const std::string& s) {
    sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  const char* next_key = keys.data();
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, next_key, kUuid, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, next_key + kUuid, kUuid, SQLITE_STATIC);
    next_key += 2 * kUuid;
    sqlite3_bind_text(stmt, 3, "POST", 4, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, "/api/orders", -1, SQLITE_STATIC);
    text(5, body);
    text(6, headers);
    text(7, *request.restaurant_id);
    text(8, created_at);
    text(9, created_at);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(raw_prepared_insert);

// The usual table, then the time of one outbox_insert over that of one raw INSERT.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Total& t = totals_[run.benchmark_name()];
      t.seconds += run.real_accumulated_time;
      t.rows += static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto queue = totals_.find("outbox_insert");
    const auto raw = totals_.find("raw_prepared_insert");
    if (queue == totals_.end() || raw == totals_.end()) return;
    const double queue_us = queue->second.us_per_row();
    const double raw_us = raw->second.us_per_row();
    GetOutputStream() << fmt::format(
        "outbox_insert {:.2f} us/row, raw INSERT {:.2f} us/row, ratio {:.2f}\n", queue_us, raw_us,
        queue_us / raw_us);
  }

 private:
  struct Total {
    double seconds = 0;
    double rows = 0;
    double us_per_row() const { return seconds * 1e6 / rows; }
  };
  std::map<std::string, Total> totals_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
