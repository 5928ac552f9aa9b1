#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/json_decode.hpp"
#include "core/time.hpp"
#include "store/db.hpp"

namespace mirvak::store {

// The last copy of one kind of menu data, one row of menu_snapshot per kind.
struct MenuSnapshot {
  std::string kind;
  std::string restaurant_id;
  nlohmann::json data;  // objects keep their members in ascending order
  core::TimePoint fetched_at;
  std::optional<std::string> etag;
};

// kind, restaurant_id, data (the value itself), fetched_at ("Z" form), etag (null when none).
nlohmann::ordered_json to_json(const MenuSnapshot& snapshot);

// The snapshot of `kind` (compared exactly), or none when the cache has no row for it. Stored
// data that is not JSON reads as null and a stored time that does not parse as `clock()`, so a
// damaged row still reads. Store errors throw as they are, without added context.
std::optional<MenuSnapshot> menu_snapshot_read(const DbHandle& db, std::string_view kind,
                                               const core::ClockFn& clock = core::now);

struct SnapshotWriteArgs {
  std::string kind;
  std::string restaurant_id;
  nlohmann::json data;  // null is a value like any other
  std::optional<std::string> etag;
};

// Inserts the row of args.kind, or replaces every column of the row that holds it, stamped
// with `clock()`. Store errors throw as they are (the row is left as it was).
void menu_snapshot_write(const DbHandle& db, const SnapshotWriteArgs& args,
                         const core::ClockFn& clock = core::now);

}  // namespace mirvak::store

namespace mirvak::core {

// kind, restaurant_id, data (required, any value); etag (none).
template <>
struct Decoder<store::SnapshotWriteArgs> {
  static store::SnapshotWriteArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
