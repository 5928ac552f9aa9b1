#pragma once

// Where the domain sends what the pages and the tray are to show: an event to every web view,
// and the tooltip of a tray icon. The sync daemon, the connectivity probe, the health status,
// the LAN task and the scale readers send through it, so none of them knows the desktop shell.
// The app passes the shell's adapter (shell/app_event_sink.hpp); tests pass a recording fake.
//
// A send never throws. One that fails answers the failure's text, and the caller decides what
// it is worth: most log it through log::ignored, some log it as a warning of their own.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace mirvak::core {

// The text of a send that failed; none when the send was handed on.
using SendFailure = std::optional<std::string>;

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Any thread. The event to every web view, its payload JSON text sent as it stands.
  [[nodiscard]] virtual SendFailure emit_json_text(std::string_view event, std::string payload_json) noexcept = 0;

  // Any thread. Sets the tooltip of the tray icon with this id when that icon exists; nothing
  // when it does not.
  [[nodiscard]] virtual SendFailure set_tray_tooltip(std::string_view tray_id, const std::string& tooltip) noexcept = 0;

  // A record whose member order is fixed; bytes that are not UTF-8 go as U+FFFD.
  [[nodiscard]] SendFailure emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) noexcept {
    return emit_json_text(event, page_json_text(payload));
  }
};

}  // namespace mirvak::core
