#pragma once

// The command table and the dispatcher that the shell calls for every command call.
//
// A command is one row: its exact name, its parameters in the order they are obtained, and
// the operation. The parameters (the application handle, managed states by key, named
// arguments decoded from the payload) are all obtained before the operation runs; the first
// one that fails answers the call and the operation does not run.
//
//   table.add("outbox_list", with(state<store::Db>("db"), arg<store::OutboxListArgs>("args")),
//             [](const store::DbHandle& db, const store::OutboxListArgs& args) { ... });
//
// The operation returns the reply (anything nlohmann::ordered_json is built from, so records
// keep their member order) or nothing for a null reply; what it throws is answered with
// core::error_text.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "shell/call_arguments.hpp"
#include "shell/command.hpp"

namespace mirvak::commands {

// One call while its command's parameters are obtained. The payload text is read once, on the
// first argument asked for.
class Invocation {
 public:
  Invocation(shell::AppHandle& app, shell::CommandCall& call) : app_(app), call_(call), args_(call) {}

  shell::AppHandle& app() const { return app_; }
  const shell::CommandCall& call() const { return call_; }
  const std::string& command() const { return call_.name; }

  // The managed state of type T; throws "state not managed for field `{key}` on command `{}`".
  template <typename T>
  std::shared_ptr<T> state(std::string_view key) const {
    auto value = app_.template state<T>();
    if (!value) throw missing_state(key);
    return value;
  }

  // The payload member of that key (the last one when repeated), or null when the payload has
  // none (a payload that is no object has no members). Throws the bytes-payload error.
  const core::RawValue* member(std::string_view key) { return args_.member(key); }

  // A required argument: "command {} missing required key {}" when absent, "invalid args `{}`
  // for command `{}`: {}" when it does not decode.
  template <typename T>
  T required(std::string_view key) {
    return args_.required<T>(key);
  }

  // An optional argument: absent or JSON null is none.
  template <typename T>
  std::optional<T> optional(std::string_view key) {
    return args_.optional<T>(key);
  }

 private:
  core::Error missing_state(std::string_view key) const;

  shell::AppHandle& app_;
  shell::CommandCall& call_;
  shell::CallArguments args_;
};

// ---------------------------------------------------------------- parameters

// The application handle (never fails).
struct AppParam {
  shell::AppHandle& obtain(Invocation& inv) const { return inv.app(); }
};
inline constexpr AppParam app_handle{};

// Managed state of type T, named `key` in the missing-state error.
template <typename T>
struct StateParam {
  std::string key;
  std::shared_ptr<T> obtain(Invocation& inv) const { return inv.template state<T>(key); }
};
template <typename T>
StateParam<T> state(std::string key) {
  return {std::move(key)};
}

// The payload member `key` decoded as T; required.
template <typename T>
struct ArgParam {
  std::string key;
  T obtain(Invocation& inv) const { return inv.template required<T>(key); }
};
template <typename T>
ArgParam<T> arg(std::string key) {
  return {std::move(key)};
}

// The payload member `key` decoded as T; absent or null gives none.
template <typename T>
struct OptionalArgParam {
  std::string key;
  std::optional<T> obtain(Invocation& inv) const { return inv.template optional<T>(key); }
};
template <typename T>
OptionalArgParam<T> optional_arg(std::string key) {
  return {std::move(key)};
}

// A command's parameters, in the order they are obtained.
template <typename... Ps>
struct Params {
  std::tuple<Ps...> items;
};
template <typename... Ps>
Params<Ps...> with(Ps... params) {
  return {std::tuple<Ps...>(std::move(params)...)};
}

// ---------------------------------------------------------------- the table

class CommandQueue;

// Queues `job` and answers the call with its result on the main thread when its turn has run.
// A job whose application has gone before its turn does not run; one that ends after the
// application has gone answers nothing.
void answer_in_turn(CommandQueue& queue, Invocation& inv, std::function<nlohmann::ordered_json()> job);

class CommandTable {
 public:
  // Obtains the parameters, runs the operation and answers its reply.
  using Handler = std::function<nlohmann::ordered_json(Invocation&)>;

  CommandTable();

  // Adds a row; a name already in the table is a programming error (std::logic_error).
  CommandTable& add_handler(std::string name, Handler handler);

  template <typename... Ps, typename F>
  CommandTable& add(std::string name, Params<Ps...> params, F fn) {
    return add_handler(std::move(name), [params = std::move(params), fn = std::move(fn)](
                                            Invocation& inv) -> nlohmann::ordered_json {
      return std::apply(
          [&](const Ps&... p) -> nlohmann::ordered_json {
            // Braced initialisation runs left to right: parameters are obtained in table order
            // and the first failure propagates before the operation runs.
            std::tuple<decltype(p.obtain(inv))...> values{p.obtain(inv)...};
            return reply_of(fn, std::move(values));
          },
          params.items);
    });
  }

  // A row whose operation blocks on a device: the parameters are obtained on the main thread
  // as for add(), then the operation waits its turn in the table's one command queue, so the
  // window keeps answering while such operations run one at a time in call order; the call is
  // answered when its turn has run. Parameters are copied to the queue's worker, so the
  // application handle is not one of them.
  template <typename... Ps, typename F>
  CommandTable& add_off_main_thread(std::string name, Params<Ps...> params, F fn) {
    return add_handler(std::move(name), [queue = queue_, params = std::move(params), fn = std::move(fn)](
                                            Invocation& inv) -> nlohmann::ordered_json {
      std::apply(
          [&](const Ps&... p) {
            std::tuple<std::decay_t<decltype(p.obtain(inv))>...> values{p.obtain(inv)...};
            answer_in_turn(*queue, inv, [fn, values = std::move(values)]() mutable { return reply_of(fn, values); });
          },
          params.items);
      return nullptr;
    });
  }

  bool contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }
  std::size_t size() const { return handlers_.size(); }

  // Answers the call and returns true when its name is in the table (whole, case-sensitive
  // byte comparison); returns false without answering otherwise.
  bool dispatch(shell::AppHandle& app, shell::CommandCall& call) const;

 private:
  // The operation's result as the call's reply: null for an operation that returns nothing.
  template <typename F, typename Values>
  static nlohmann::ordered_json reply_of(F& fn, Values&& values) {
    using R = decltype(std::apply(fn, std::forward<Values>(values)));
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::forward<Values>(values));
      return nullptr;
    } else {
      return nlohmann::ordered_json(std::apply(fn, std::forward<Values>(values)));
    }
  }

  std::map<std::string, Handler, std::less<>> handlers_;
  // Shared by the rows that run off the main thread; it goes with the last of them.
  std::shared_ptr<CommandQueue> queue_;
};

// The items as a JSON array, each written by its own area's to_json.
nlohmann::ordered_json json_array(const auto& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// {"<key>": n}: the reply of an operation that answers how many things it did.
nlohmann::ordered_json count_json(const char* key, std::uint64_t n);

// The program's command table, built once from every area's registration.
const CommandTable& command_table();

// The shell's command handler: builder.command_handler(&commands::dispatch_command).
bool dispatch_command(shell::AppHandle& app, shell::CommandCall& call);

}  // namespace mirvak::commands
