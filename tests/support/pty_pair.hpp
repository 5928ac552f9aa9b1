#pragma once

// Two linked pseudo-terminals made by socat, standing in for a scale on a serial port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::test {

// Two linked pseudo-terminals: `scale_port()` for the reader, `send()` writes the far end.
class PtyPair {
 public:
  PtyPair()
      : socat_("/usr/bin/socat", {"pty,raw,echo=0,link=" + (dir_.path() / "scale").string(),
                                  "pty,raw,echo=0,link=" + (dir_.path() / "far").string()}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(dir_.path() / "scale") && std::filesystem::exists(dir_.path() / "far")) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both slaves stay open for the whole test, so socat never sees a side closed.
    far_ = ::open((dir_.path() / "far").c_str(), O_RDWR | O_NOCTTY);
    keeper_ = ::open((dir_.path() / "scale").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  }
  ~PtyPair() {
    if (far_ >= 0) ::close(far_);
    if (keeper_ >= 0) ::close(keeper_);
    socat_.terminate();
  }
  bool ready() const { return far_ >= 0 && keeper_ >= 0; }
  std::string scale_port() const { return (dir_.path() / "scale").string(); }
  // The pseudo-terminal device the scale port names, to find descriptors open on it.
  std::filesystem::path scale_device() const { return std::filesystem::canonical(dir_.path() / "scale"); }
  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(far_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Ends socat: the reader's side is hung up, as when the adapter is unplugged.
  void hang_up() { socat_.terminate(); }

 private:
  TempDir dir_;
  ChildProcess socat_;
  int far_ = -1;
  int keeper_ = -1;
};

}  // namespace mirvak::test
