#pragma once

// Members of replies and event payloads that may be absent: an absent value is written as JSON
// null, so a record always has every member, in its order.

#include <nlohmann/json.hpp>

#include <optional>

#include "core/time.hpp"

namespace mirvak::core {

// The value, or null when there is none. Json is the record's type: ordered_json for fixed
// records, nlohmann::json for free values.
template <typename Json = nlohmann::ordered_json, typename T>
Json or_null(const std::optional<T>& value) {
  if (!value) return Json(nullptr);
  return Json(*value);
}

// The time in the reply ("Z") form, or null when there is none.
inline nlohmann::ordered_json reply_time_or_null(const std::optional<TimePoint>& time) {
  if (!time) return nullptr;
  return to_reply_time(*time);
}

}  // namespace mirvak::core
