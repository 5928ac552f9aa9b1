#pragma once

// How a program makes its application: the builder gathers managed state, plugins, the command
// handler, the setup hook and the event handlers, and a backend (gtk/ for the real window
// system, headless/ for tests) builds and runs it.

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/menu.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"
#include "shell/window_event.hpp"

namespace mirvak::shell {

// Runs once on the main thread when the loop is ready, after the configured windows exist.
// An exception ends the application (see App::run).
using SetupHook = std::function<void(AppHandle&)>;

// Everything a builder gathered, handed to a backend.
struct BuildSpec {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;  // in order
  std::vector<Plugin> plugins;                                             // in order
  CommandHandler command_handler;
  OwnCommandGate own_command_gate;
  SetupHook setup;
  std::vector<WindowEventHandler> window_event_handlers;
  std::vector<MenuEventHandler> menu_event_handlers;
};

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Runs the event loop on this (the main) thread and ends the process with the exit code
  // asked for. A failing setup hook ends it by throwing core::Error
  // "Failed to setup app: error encountered during setup hook: {}" out of run().
  [[noreturn]] virtual void run() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<App> build(BuildSpec spec, AppConfig config) = 0;
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend = nullptr);

  // Registers managed state, one per type; a second value of a type replaces the first.
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& plugin(Plugin plugin);
  Builder& command_handler(CommandHandler handler);
  // The origins, besides the application's own, whose top pages may call the handler's
  // commands; without this call only the application's own pages may.
  Builder& own_command_origins(const std::vector<std::string>& origins);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);

  const BuildSpec& spec() const { return spec_; }
  // What a backend builds from; leaves the builder empty.
  BuildSpec take_spec();

  // Builds the windows of the configuration. Throws Error on failure (no backend, no
  // display, ...). A second instance handed over to the first ends the process with 0 here.
  std::unique_ptr<App> build(AppConfig config);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<Backend> backend_;
  BuildSpec spec_;
};

}  // namespace mirvak::shell
