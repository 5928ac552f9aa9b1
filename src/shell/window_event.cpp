/*
 * Implements window events; every copy shares one atomic close-refusal flag, so any handler's
 * prevent_close reaches all.
 */
#include "shell/window_event.hpp"

namespace mirvak::shell {

WindowEvent::WindowEvent(WindowEventKind kind)
    : kind(kind), prevented_(std::make_shared<std::atomic<bool>>(false)) {}

void WindowEvent::prevent_close() const { prevented_->store(true); }
bool WindowEvent::close_prevented() const { return prevented_->load(); }

}  // namespace mirvak::shell
