#pragma once

// The running scale readers by scale id (managed state "registry"). A reader's thread is not
// held here: the entry carries only the port name and the flag the thread polls, plus a latch
// the thread opens once it has closed its port, so that a restart can wait for the port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mirvak::peripherals {

// Shared by one reader thread and its registry entry.
class ReaderControl {
 public:
  void request_stop() { stop_.store(true); }
  bool stop_requested() const { return stop_.load(); }

  // The reader has closed its port and is about to end.
  void mark_closed();
  // Waits until mark_closed() or the time is up; answers whether it was closed.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct ScaleHandle {
  std::string port_name;
  std::shared_ptr<ReaderControl> control = std::make_shared<ReaderControl>();
};

struct ScaleRegistry {
  std::mutex mutex;
  std::map<std::string, ScaleHandle> scales;
};

// Removes the entry of `id` and raises its stop flag; answers the removed handle (none when
// the id had no entry). Does not wait for the reader.
std::optional<ScaleHandle> scale_registry_stop(ScaleRegistry& registry, const std::string& id);

}  // namespace mirvak::peripherals
