#include "commands/dispatch.hpp"

#include <stdexcept>

#include "commands/desktop_commands.hpp"
#include "commands/general_commands.hpp"
#include "commands/outbox_commands.hpp"
#include "commands/sync_commands.hpp"

namespace mirvak::commands {

// ---------------------------------------------------------------- Invocation

const RawValue* Invocation::member(std::string_view key) {
  if (call_.payload.is_bytes()) {
    throw core::Error(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command(), key));
  }
  if (!payload_) {
    try {
      payload_ = parse_raw(call_.payload.json_text());
    } catch (const std::exception& e) {
      throw invalid_args(key, e);
    }
  }
  return payload_->find(key);
}

core::Error Invocation::missing_state(std::string_view key) const {
  return core::Error(fmt::format("state not managed for field `{}` on command `{}`", key, command()));
}

core::Error Invocation::missing_key(std::string_view key) const {
  return core::Error(fmt::format("command {} missing required key {}", command(), key));
}

core::Error Invocation::invalid_args(std::string_view key, const std::exception& cause) const {
  auto outer = fmt::format("invalid args `{}` for command `{}`", key, command());
  if (const auto* err = dynamic_cast<const core::Error*>(&cause)) return core::Error(std::move(outer), *err);
  return core::Error::with_cause(std::move(outer), cause.what());
}

// ---------------------------------------------------------------- CommandTable

CommandTable& CommandTable::add_handler(std::string name, Handler handler) {
  const auto [it, inserted] = handlers_.try_emplace(std::move(name), std::move(handler));
  if (!inserted) throw std::logic_error("command " + it->first + " is registered twice");
  return *this;
}

bool CommandTable::dispatch(shell::AppHandle& app, shell::CommandCall& call) const {
  const auto it = handlers_.find(std::string_view(call.name));
  if (it == handlers_.end()) return false;

  Invocation inv(app, call);
  nlohmann::ordered_json reply;
  try {
    reply = it->second(inv);
  } catch (const std::exception& e) {
    call.responder.reject(core::error_text(e));
    return true;
  } catch (...) {
    call.responder.reject("command " + call.name + " failed");
    return true;
  }
  call.responder.resolve(reply);
  return true;
}

// ---------------------------------------------------------------- the program's table

const CommandTable& command_table() {
  // One registration per area; each adds the rows of its commands.
  static const CommandTable table = [] {
    CommandTable t;
    register_outbox_commands(t);
    register_general_commands(t);
    register_desktop_commands(t);
    register_sync_commands(t);
    return t;
  }();
  return table;
}

bool dispatch_command(shell::AppHandle& app, shell::CommandCall& call) {
  return command_table().dispatch(app, call);
}

}  // namespace mirvak::commands
