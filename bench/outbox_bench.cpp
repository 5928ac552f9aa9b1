// Rows per second of outbox_insert beside a bare prepared INSERT of the same row on a
// connection opened the same way, to show what the queue adds over SQLite itself.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/time.hpp"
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

// The same ten columns bound on a statement prepared once; ids from a counter, the JSON
// texts and the time made once, and the store lock taken once for the whole run.
void raw_prepared_insert(benchmark::State& state) {
  TempStore store;
  const store::EnqueueRequest request = sample_request();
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
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012x}", ++n);
    const std::string key = fmt::format("00000000-0000-4000-9000-{:012x}", n);
    text(1, id);
    text(2, key);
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

}  // namespace

BENCHMARK_MAIN();
