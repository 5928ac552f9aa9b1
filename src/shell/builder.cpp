/*
 * Collects a BuildSpec through chained calls that each return the builder, then build passes the
 * spec and the configuration to the backend.
 */
#include "shell/builder.hpp"

#include <utility>

#include "core/error.hpp"

namespace mirvak::shell {

Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Managing a type again replaces its value in place, keeping its original position.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  for (auto& [t, v] : spec_.states)
    if (t == type) {
      v = std::move(value);
      return *this;
    }
  spec_.states.emplace_back(type, std::move(value));
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  spec_.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  // A later handler replaces the earlier one, unlike window and menu handlers, which accumulate.
  spec_.command_handler = std::move(handler);
  return *this;
}

Builder& Builder::own_command_origins(const std::vector<std::string>& origins) {
  spec_.own_command_gate = OwnCommandGate(origins);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  spec_.setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  spec_.window_event_handlers.push_back(std::move(handler));
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  spec_.menu_event_handlers.push_back(std::move(handler));
  return *this;
}

// Leaves an empty spec behind, so a second build gets no plugins, handlers or states.
BuildSpec Builder::take_spec() { return std::exchange(spec_, BuildSpec{}); }

std::unique_ptr<App> Builder::build(AppConfig config) {
  // Checked before take_spec, so the collected spec survives this error.
  if (!backend_) throw core::Error("no window system backend was given to the builder");
  return backend_->build(take_spec(), std::move(config));
}

}  // namespace mirvak::shell
