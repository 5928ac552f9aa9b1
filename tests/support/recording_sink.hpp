#pragma once

// An event sink for tests of code that sends events and tooltips: keeps everything it is
// given in one list, in the order it came, so that tests see the order of events and tooltips
// together; either kind can be made to fail. Safe to use from the runtime's threads.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace mirvak::test {

class RecordingSink : public core::EventSink {
 public:
  enum class Kind { Event, Tooltip };
  struct Sent {
    Kind kind;
    std::string name;  // the event's name, or the tray icon's id
    std::string text;  // the payload's JSON text, or the tooltip
    bool operator==(const Sent&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
      return os << (s.kind == Kind::Event ? "event " : "tooltip ") << s.name << " " << s.text;
    }
  };

  // Refused sends answer "no web view" and "tray gone".
  std::atomic<bool> fail_events{false};
  std::atomic<bool> fail_tooltips{false};
  // Called at the start of each event's send, on the sending thread; set it before sending.
  std::function<void()> on_event;

  core::SendFailure emit_json_text(std::string_view event, std::string payload_json) noexcept override {
    if (on_event) on_event();
    if (fail_events) return "no web view";
    add({Kind::Event, std::string(event), std::move(payload_json)});
    return std::nullopt;
  }
  core::SendFailure set_tray_tooltip(std::string_view tray_id, const std::string& tooltip) noexcept override {
    if (fail_tooltips) return "tray gone";
    add({Kind::Tooltip, std::string(tray_id), tooltip});
    return std::nullopt;
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The payloads of the events of that name, member order kept.
  std::vector<nlohmann::ordered_json> events(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& s : sent())
      if (s.kind == Kind::Event && s.name == name) out.push_back(nlohmann::ordered_json::parse(s.text));
    return out;
  }
  // The tooltips the icon of that id was given, in order.
  std::vector<std::string> tooltips(std::string_view tray_id) const {
    std::vector<std::string> out;
    for (const auto& s : sent())
      if (s.kind == Kind::Tooltip && s.name == tray_id) out.push_back(s.text);
    return out;
  }
  // Waits until at least `n` events of that name were sent.
  bool wait_for_event(std::string_view name, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& s : sent_) seen += s.kind == Kind::Event && s.name == name;
      return seen >= n;
    });
  }
  // Waits until at least `n` things were sent.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }

 private:
  void add(Sent s) {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(s));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Sent> sent_;
};

}  // namespace mirvak::test
