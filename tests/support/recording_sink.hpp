#pragma once

// A shell::EventSink for tests of code that sends events and tooltips: keeps everything it is
// given in one list, in the order it came, so that tests see the order of events and tooltips
// together; either kind can be made to fail. Safe to use from the runtime's threads.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "shell/event_sink.hpp"

namespace mirvak::test {

class RecordingSink : public shell::EventSink {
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

  // Refusals throw core::Error "no web view" and "tray gone".
  std::atomic<bool> fail_events{false};
  std::atomic<bool> fail_tooltips{false};

  void emit_json_text(std::string_view event, std::string payload_json) override {
    if (fail_events) throw core::Error("no web view");
    add({Kind::Event, std::string(event), std::move(payload_json)});
  }
  void set_tray_tooltip(std::string_view tray_id, const std::string& tooltip) override {
    if (fail_tooltips) throw core::Error("tray gone");
    add({Kind::Tooltip, std::string(tray_id), tooltip});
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
