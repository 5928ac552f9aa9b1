#pragma once

// A disk that fills up: a small tmpfs mounted over a folder, in the private mount namespace the
// test program runs in (unshare -m, so root is needed), which leaves the machine alone.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/private_home.hpp"

namespace mirvak::test {

// True when this process does not share its mount namespace with the one that started it, so
// that a mount here leaves the machine alone.
inline bool private_mount_namespace() {
  struct stat own {}, parent {};
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  return ::stat("/proc/self/ns/mnt", &own) == 0 && ::stat(parent_ns.c_str(), &parent) == 0 &&
         own.st_ino != parent.st_ino;
}

// A tmpfs of `size` over `at` for the object's life.
class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& at, const std::string& size) : at_(at) {
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      throw std::runtime_error("mount tmpfs on " + at.string() + ": " + std::strerror(errno));
  }
  ~Tmpfs() { ::umount2(at_.c_str(), MNT_DETACH); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

 private:
  std::filesystem::path at_;
};

// A private home, the crash forwarders switched off, and the check that mounts stay private.
struct FullDiskFixture : ::testing::Test {
  PrivateHome home;

  void SetUp() override {
    for (const char* v : {"MIRVAK_SENTRY_DSN", "MIRVAK_CRASH_URL", "MIRVAK_CRASH_TOKEN"}) home.unset(v);
    ASSERT_TRUE(private_mount_namespace()) << "run this program in a mount namespace of its own (unshare -m)";
  }
};

}  // namespace mirvak::test
