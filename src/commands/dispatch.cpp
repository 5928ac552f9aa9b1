/*
 * Implements the table's dispatch, the queued answer path for rows that run off the main thread,
 * and the program's single table. dispatch looks up the call's name, builds an Invocation, runs
 * the row's handler and answers with the reply or the error text. Rows added with
 * add_off_main_thread instead push their job through answer_in_turn and mark the responder
 * deferred, so dispatch leaves the answer to the queued job. command_table builds the table once
 * from each area's registration.
 */
#include "commands/dispatch.hpp"

#include <stdexcept>

#include "commands/backup_commands.hpp"
#include "commands/command_queue.hpp"
#include "commands/crash_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/display_commands.hpp"
#include "commands/general_commands.hpp"
#include "commands/lan_commands.hpp"
#include "commands/outbox_commands.hpp"
#include "commands/printer_commands.hpp"
#include "commands/scale_commands.hpp"
#include "commands/sync_commands.hpp"

namespace mirvak::commands {

// ---------------------------------------------------------------- Invocation

core::Error Invocation::missing_state(std::string_view key) const {
  return core::Error(fmt::format("state not managed for field `{}` on command `{}`", key, command()));
}

// ---------------------------------------------------------------- CommandTable

void answer_in_turn(CommandQueue& queue, Invocation& inv, std::function<nlohmann::ordered_json()> job) {
  // Only a weak reference goes to the queue, so a waiting job does not keep the application alive.
  // The reference is checked before the job runs and again before answering.
  std::weak_ptr<shell::AppHandle> app = inv.app().shared();
  shell::Responder responder = inv.call().responder;  // copies share the call
  queue.push([app, responder, job = std::move(job), name = inv.command()]() mutable {
    if (app.expired()) return;
    std::function<void()> answer;
    try {
      // The reply is computed here on the queue's worker; only the resolve or reject is posted
      // back to the main thread.
      answer = [responder, reply = job()]() mutable { responder.resolve(reply); };
    } catch (const std::exception& e) {
      answer = [responder, text = core::error_text(e)]() mutable { responder.reject(text); };
    } catch (...) {
      answer = [responder, text = "command " + name + " failed"]() mutable { responder.reject(text); };
    }
    if (auto a = app.lock()) a->run_on_main_thread(std::move(answer));
  });
  // Marking the responder deferred is what makes dispatch skip its own null resolve after the
  // handler returns.
  responder.defer();
}

CommandTable::CommandTable() : queue_(std::make_shared<CommandQueue>()) {}

CommandTable& CommandTable::add_handler(std::string name, Handler handler) {
  const auto [it, inserted] = handlers_.try_emplace(std::move(name), std::move(handler));
  if (!inserted) throw std::logic_error("command " + it->first + " is registered twice");
  return *this;
}

bool CommandTable::dispatch(shell::AppHandle& app, shell::CommandCall& call) const {
  // The map's transparent comparator lets the name be looked up as a string_view without building
  // a new key.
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
  // An operation handed to the command queue answers the call itself when its turn has run.
  if (!call.responder.deferred()) call.responder.resolve(reply);
  return true;
}

// ---------------------------------------------------------------- the program's table

const CommandTable& command_table() {
  // One registration per area; each adds the rows of its commands.
  static const CommandTable table = [] {
    // A name registered by two areas throws std::logic_error here, while the static is first
    // initialised.
    CommandTable t;
    register_outbox_commands(t);
    register_general_commands(t);
    register_desktop_commands(t);
    register_sync_commands(t);
    register_scale_commands(t);
    register_display_commands(t);
    register_backup_commands(t);
    register_crash_commands(t);
    register_printer_commands(t);
    register_lan_commands(t);
    return t;
  }();
  return table;
}

nlohmann::ordered_json count_json(const char* key, std::uint64_t n) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[key] = n;
  return out;
}

bool dispatch_command(shell::AppHandle& app, shell::CommandCall& call) {
  return command_table().dispatch(app, call);
}

}  // namespace mirvak::commands
