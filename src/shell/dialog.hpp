#pragma once

// A message box of the "dialog" plugin.

#include <string>

namespace mirvak::shell {

enum class MessageKind { Info, Warning, Error };

// A message box of the "dialog" plugin.
struct MessageDialog {
  std::string title;    // empty: the product name
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string window_label;  // the window it belongs to; empty for none
};

}  // namespace mirvak::shell
