#pragma once

// The outbox commands (outbox_enqueue, outbox_list, outbox_stats, outbox_retry) and the
// decoding of their argument records.

#include "core/json_decode.hpp"
#include "store/outbox.hpp"

namespace mirvak::commands {

class CommandTable;

void register_outbox_commands(CommandTable& table);

}  // namespace mirvak::commands

namespace mirvak::core {

// "pending", "in_flight", "synced", "failed".
template <>
struct Decoder<store::OutboxStatus> {
  static store::OutboxStatus decode(const RawValue& value);
};

// method, path (required); body (null), headers ({}), restaurant_id, idempotency_key (none).
template <>
struct Decoder<store::EnqueueRequest> {
  static store::EnqueueRequest decode(const RawValue& value);
};

// status (none), limit (100), offset (0).
template <>
struct Decoder<store::OutboxListArgs> {
  static store::OutboxListArgs decode(const RawValue& value);
};

}  // namespace mirvak::core
