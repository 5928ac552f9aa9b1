#pragma once

// The event sink of a running application: events go to every web view and tooltips to the
// application's tray icons, each handed to the main thread. Keeps the application alive.

#include <memory>

#include "core/event_sink.hpp"
#include "shell/app_handle.hpp"

namespace mirvak::shell {

std::shared_ptr<core::EventSink> app_event_sink(std::shared_ptr<AppHandle> app);

}  // namespace mirvak::shell
