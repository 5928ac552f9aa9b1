#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mirvak::peripherals {

// One running scale reader: its port and the flag that stops its thread.
struct ScaleHandle {
  std::string port;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The running scale readers by scale id.
struct ScaleRegistry {
  std::mutex mutex;
  std::map<std::string, ScaleHandle> scales;
};

}  // namespace mirvak::peripherals
