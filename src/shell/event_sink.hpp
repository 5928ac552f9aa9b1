#pragma once

// Where code below the app layer sends what the pages and the tray are to show: an event to
// every web view, and the tooltip of a tray icon. Used by the sync daemon, the connectivity
// probe and the health publishing, and meant for the LAN and peripherals code, so that none
// of them needs the whole application handle. The app passes app_event_sink(handle); tests
// pass a recording fake.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"

namespace mirvak::shell {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Any thread. The event to every web view, its payload JSON text sent as it stands.
  // Throws core::Error when it cannot be sent.
  virtual void emit_json_text(std::string_view event, std::string payload_json) = 0;

  // Any thread. Sets the tooltip of the tray icon with this id when that icon exists; nothing
  // when it does not. Throws core::Error when the icon refuses it.
  virtual void set_tray_tooltip(std::string_view tray_id, const std::string& tooltip) = 0;

  // A record whose member order is fixed; bytes that are not UTF-8 go as U+FFFD.
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    emit_json_text(event, page_json_text(payload));
  }
};

// The sink of a running application; keeps the handle alive.
class AppEventSink final : public EventSink {
 public:
  explicit AppEventSink(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void emit_json_text(std::string_view event, std::string payload_json) override {
    app_->emit_json_text(event, std::move(payload_json));
  }
  void set_tray_tooltip(std::string_view tray_id, const std::string& tooltip) override {
    if (auto tray = app_->tray_by_id(tray_id)) tray->set_tooltip(tooltip);
  }

 private:
  std::shared_ptr<AppHandle> app_;
};

inline std::shared_ptr<EventSink> app_event_sink(std::shared_ptr<AppHandle> app) {
  return std::make_shared<AppEventSink>(std::move(app));
}

}  // namespace mirvak::shell
