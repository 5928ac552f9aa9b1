// Installs a terminate handler of its own, then the crash panic hook in front of it, and lets
// an exception escape a thread. argv[1]: "error" (our error type) or "int" (a non-text payload);
// argv[2]: the file the earlier handler writes before it aborts.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "crash/panic_hook.hpp"

namespace {

const char* g_marker = nullptr;

[[noreturn]] void earlier_handler() {
  const int fd = ::open(g_marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    const char text[] = "earlier handler ran\n";
    (void)!::write(fd, text, sizeof text - 1);
    ::close(fd);
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  g_marker = argv[2];
  std::set_terminate(&earlier_handler);
  mirvak::crash::install_crash_panic_hook({"0.1.0", "linux", "x86_64", "device-under-test"});
  std::thread([mode] {
    if (mode == "error") throw mirvak::core::Error("printer queue corrupted");
    throw 42;
  }).join();
  return 0;
}
