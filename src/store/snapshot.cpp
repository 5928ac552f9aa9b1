/*
 * Reads and writes the menu_snapshot cache, one row per kind. The upsert's ON CONFLICT (kind)
 * overwrites every column of an existing row. The read turns a damaged data or time column into
 * null or clock() rather than failing. to_json shapes a snapshot for a reply, and the Decoder
 * fills SnapshotWriteArgs from a request record.
 */
#include "store/snapshot.hpp"

#include "core/json_reply.hpp"

namespace mirvak::store {

namespace {

constexpr std::string_view kSelect =
    "SELECT kind, restaurant_id, data_json, fetched_at, etag FROM menu_snapshot WHERE kind = ?1";

constexpr std::string_view kUpsert =
    "INSERT INTO menu_snapshot (kind, restaurant_id, data_json, fetched_at, etag) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (kind) DO UPDATE SET restaurant_id = excluded.restaurant_id, "
    "data_json = excluded.data_json, fetched_at = excluded.fetched_at, etag = excluded.etag";

}  // namespace

nlohmann::ordered_json to_json(const MenuSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = snapshot.kind;
  out["restaurant_id"] = snapshot.restaurant_id;
  // Through the sorted type, so the data's objects come out in ascending member order.
  out["data"] = nlohmann::ordered_json::parse(snapshot.data.dump());
  out["fetched_at"] = core::to_reply_time(snapshot.fetched_at);
  out["etag"] = core::or_null(snapshot.etag);
  return out;
}

std::optional<MenuSnapshot> menu_snapshot_read(const DbHandle& db, std::string_view kind,
                                               const core::ClockFn& clock) {
  auto guard = db->lock();
  // A statement of its own, finished before the lock goes: a cached one left on its row
  // would keep a read transaction open.
  auto stmt = guard->prepare(kSelect);
  stmt.bind_text(1, kind);
  // No row for kind answers none; stmt is declared after guard, so it is destroyed first and the
  // statement is finished before the lock is released.
  if (!stmt.step()) return std::nullopt;
  const auto row = stmt.row();

  MenuSnapshot snapshot;
  snapshot.kind = row.text(0);
  snapshot.restaurant_id = row.text(1);
  // Parsed without exceptions: text that is not JSON gives a discarded value, which the next line
  // turns into null.
  snapshot.data = nlohmann::json::parse(row.text(2), nullptr, /*allow_exceptions=*/false);
  if (snapshot.data.is_discarded()) snapshot.data = nullptr;
  const auto fetched = core::parse_rfc3339(row.text(3));
  snapshot.fetched_at = fetched ? *fetched : clock();
  snapshot.etag = row.optional_text(4);
  return snapshot;
}

void menu_snapshot_write(const DbHandle& db, const SnapshotWriteArgs& args,
                         const core::ClockFn& clock) {
  auto guard = db->lock();
  // The stamp is taken from the clock while the lock is held; SnapshotWriteArgs carries no time,
  // so every write records when it was stored.
  const std::string fetched_at = core::to_stored_time(clock());
  const std::string data_json = args.data.dump();
  auto stmt = guard->prepare(kUpsert);
  stmt.bind_all(args.kind, args.restaurant_id, data_json, fetched_at, args.etag);
  stmt.run();
}

}  // namespace mirvak::store

namespace mirvak::core {

store::SnapshotWriteArgs Decoder<store::SnapshotWriteArgs>::decode(const RawValue& value) {
  using store::SnapshotWriteArgs;
  // Built once, on the first decode, and shared by later calls; each field name maps to the member
  // it fills.
  static const Record<SnapshotWriteArgs> spec = Record<SnapshotWriteArgs>("SnapshotWriteArgs")
                                                    .field("kind", &SnapshotWriteArgs::kind)
                                                    .field("restaurant_id", &SnapshotWriteArgs::restaurant_id)
                                                    .field("data", &SnapshotWriteArgs::data)
                                                    .field("etag", &SnapshotWriteArgs::etag);
  return spec.decode(value);
}

}  // namespace mirvak::core
