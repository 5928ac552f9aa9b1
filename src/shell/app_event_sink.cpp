/*
 * Adapts a running application to core::EventSink. Each call is forwarded to the AppHandle, and
 * success becomes an empty SendFailure, while a thrown std::exception becomes its text. The held
 * shared_ptr keeps the application alive as long as the sink.
 */
#include "shell/app_event_sink.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "shell/tray.hpp"

namespace mirvak::shell {

namespace {

class AppEventSink final : public core::EventSink {
 public:
  explicit AppEventSink(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  core::SendFailure emit_json_text(std::string_view event, std::string payload_json) noexcept override {
    return failure_of([&] { app_->emit_json_text(event, std::move(payload_json)); });
  }
  core::SendFailure set_tray_tooltip(std::string_view tray_id, const std::string& tooltip) noexcept override {
    return failure_of([&] {
      // An unknown tray id is no failure: nothing is sent.
      if (auto tray = app_->tray_by_id(tray_id)) tray->set_tooltip(tooltip);
    });
  }

 private:
  template <typename F>
  static core::SendFailure failure_of(F&& send) noexcept {
    try {
      send();
      return std::nullopt;
    } catch (const std::exception& e) {
      return core::error_text(e);
    }
  }

  std::shared_ptr<AppHandle> app_;
};

}  // namespace

std::shared_ptr<core::EventSink> app_event_sink(std::shared_ptr<AppHandle> app) {
  return std::make_shared<AppEventSink>(std::move(app));
}

}  // namespace mirvak::shell
