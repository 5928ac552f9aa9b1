/*
 * Implements the payload's constructors and the responder's single answer. A JSON payload keeps
 * both the text as sent and its parsed value, while a bytes payload keeps only the bytes, with
 * empty text. Copies of a responder share one State, so whichever copy answers first delivers, and
 * every later resolve or reject is logged and dropped. The deferred flag only records that the
 * handler passed the answer on; the router reads it together with answered.
 */
#include "shell/command.hpp"

#include <atomic>
#include <utility>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"

namespace mirvak::shell {

Payload::Payload() : text_("null") {}

Payload Payload::from_json_text(std::string text) {
  Payload p;
  try {
    // The text is parsed before it is stored, so bad text yields the error, with the parser's
    // message as its cause, and no payload.
    p.value_ = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw core::Error::with_cause("the call's payload is not JSON", e.what());
  }
  p.text_ = std::move(text);
  return p;
}

Payload Payload::from_json(const nlohmann::json& value) {
  Payload p;
  p.value_ = value;
  p.text_ = core::page_json_text(value);
  return p;
}

Payload Payload::from_bytes(std::vector<std::uint8_t> bytes) {
  Payload p;
  p.is_bytes_ = true;
  // This clears the "null" that the default constructor set, so json_text is empty for bytes.
  p.text_.clear();
  p.bytes_ = std::move(bytes);
  return p;
}

struct Responder::State {
  std::function<void(Reply)> deliver;
  std::atomic<bool> answered{false};
  std::atomic<bool> deferred{false};
};

Responder::Responder(std::function<void(Reply)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(std::string json_text) {
  // exchange lets exactly one answer through even when two threads answer at once; the one that
  // loses is only logged.
  if (state_->answered.exchange(true)) {
    core::log::warn(core::log::targets::shell, "a command call was answered twice; ignored");
    return;
  }
  if (state_->deliver) state_->deliver(Reply{true, std::move(json_text)});
}

void Responder::resolve(const nlohmann::json& value) { resolve(core::page_json_text(value)); }
void Responder::resolve(const nlohmann::ordered_json& value) { resolve(core::page_json_text(value)); }

void Responder::reject(std::string error_text) {
  if (state_->answered.exchange(true)) {
    core::log::warn(core::log::targets::shell, "a command call was answered twice; ignored");
    return;
  }
  if (state_->deliver) state_->deliver(Reply{false, std::move(error_text)});
}

bool Responder::answered() const { return state_->answered.load(); }
void Responder::defer() { state_->deferred.store(true); }
bool Responder::deferred() const { return state_->deferred.load(); }

}  // namespace mirvak::shell
