#include "commands/outbox_commands.hpp"

#include "commands/dispatch.hpp"

namespace mirvak::core {

using store::OutboxStatus;

store::OutboxStatus Decoder<OutboxStatus>::decode(const RawValue& value) {
  static const Variants<OutboxStatus> variants{
      {store::outbox_status_text(OutboxStatus::Pending), OutboxStatus::Pending},
      {store::outbox_status_text(OutboxStatus::InFlight), OutboxStatus::InFlight},
      {store::outbox_status_text(OutboxStatus::Synced), OutboxStatus::Synced},
      {store::outbox_status_text(OutboxStatus::Failed), OutboxStatus::Failed},
  };
  return variants.decode(value);
}

store::EnqueueRequest Decoder<store::EnqueueRequest>::decode(const RawValue& value) {
  using R = store::EnqueueRequest;
  static const auto record = Record<R>("EnqueueRequest")
                                 .field("method", &R::method)
                                 .field("path", &R::path)
                                 .field("body", &R::body, nullptr)
                                 .field("headers", &R::headers, std::map<std::string, std::string>{})
                                 .field("restaurant_id", &R::restaurant_id)
                                 .field("idempotency_key", &R::idempotency_key);
  return record.decode(value);
}

store::OutboxListArgs Decoder<store::OutboxListArgs>::decode(const RawValue& value) {
  using A = store::OutboxListArgs;
  static const auto record = Record<A>("OutboxListArgs")
                                 .field("status", &A::status)
                                 .field("limit", &A::limit, 100)
                                 .field("offset", &A::offset, 0);
  return record.decode(value);
}

}  // namespace mirvak::core

namespace mirvak::commands {

void register_outbox_commands(CommandTable& table) {
  table.add("outbox_enqueue", with(state<store::Db>("db"), arg<store::EnqueueRequest>("request")),
            [](const store::DbHandle& db, const store::EnqueueRequest& request) {
              return store::to_json(store::outbox_insert(db, request));
            });

  table.add("outbox_list", with(state<store::Db>("db"), arg<store::OutboxListArgs>("args")),
            [](const store::DbHandle& db, const store::OutboxListArgs& args) {
              return json_array(store::outbox_list(db, args));
            });

  table.add("outbox_stats", with(state<store::Db>("db")),
            [](const store::DbHandle& db) { return store::to_json(store::outbox_stats(db)); });

  table.add("outbox_retry", with(state<store::Db>("db"), arg<std::string>("id")),
            [](const store::DbHandle& db, const std::string& id) { store::outbox_retry(db, id); });
}

}  // namespace mirvak::commands
