// A tiny program for the autostart process tests: it writes its start-at-login entry when told
// to, so that a test can rename another file over it while it runs.
// argv[1]: a folder. The helper writes "ready" there, waits for "go", writes the entry through
// the app's autostart facility, then writes "result": "ok", or the error text (exit 1).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "shell/autostart.hpp"
#include "shell/headless/headless.hpp"

namespace fs = std::filesystem;
using namespace mirvak;

namespace {
void write_file(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << data;
  fs::rename(tmp, path);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  write_file(dir / "ready", "ready");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir / "go")) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shell::Builder builder;
  builder.plugin(shell::plugins::autostart({"--mirvak-autostart"}));
  shell::AppConfig cfg;
  cfg.product_name = "Mirvak POS";
  cfg.identifier = "test.mirvak.autostart";
  try {
    shell::headless::build(builder, cfg)->autostart()->enable();
  } catch (const core::Error& e) {
    write_file(dir / "result", e.chain_text());
    return 1;
  }
  write_file(dir / "result", "ok");
  return 0;
}
