#pragma once

// Start at login, as the program asks for it.

namespace mirvak::shell {

// Start at login for this program (the "autostart" plugin). Each operation throws Error.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // The registration is there and switched on.
  virtual bool is_enabled() const = 0;
  // Enabled, and the program it names is there to be run: what the next login will do.
  virtual bool starts_at_login() const = 0;
  // Registers the program with the plugin's launch arguments.
  virtual void enable() = 0;
  virtual void disable() = 0;
};

}  // namespace mirvak::shell
