#pragma once

// The real window system: GTK 3 and WebKitGTK. This header carries no GTK.
//
//   mirvak::shell::Builder builder(mirvak::shell::gtk::backend());
//
// What tests look at inside it is in shell/gtk/testing.hpp (a library of its own).

#include <memory>

#include "shell/builder.hpp"

namespace mirvak::shell::gtk {

std::shared_ptr<Backend> backend();

}  // namespace mirvak::shell::gtk
