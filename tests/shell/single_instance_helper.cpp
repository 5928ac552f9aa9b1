// A tiny program of the shell for the single-instance process tests.
// MIRVAK_SI_READY: file written once the setup hook ran (this copy is the first).
// MIRVAK_SI_OUT:   file receiving the hand-over of a later copy (encoded message); then exit 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/single_instance.hpp"

using namespace mirvak::shell;

namespace {
void write_file(const char* path, const std::string& data) {
  std::string tmp = std::string(path) + ".tmp";
  std::ofstream(tmp, std::ios::binary) << data;
  std::rename(tmp.c_str(), path);
}
}  // namespace

int main() {
  const char* ready = std::getenv("MIRVAK_SI_READY");
  const char* out = std::getenv("MIRVAK_SI_OUT");
  AppConfig cfg;
  cfg.product_name = "Mirvak POS";
  cfg.identifier = "test.mirvak.single";
  Builder builder(gtk::backend());
  builder.plugin(plugins::single_instance([out](AppHandle& app, std::vector<std::string> args, std::string cwd) {
    if (out) write_file(out, encode_instance_message({std::move(args), std::move(cwd)}));
    app.exit(0);
  }));
  builder.plugin(plugins::shell());
  builder.setup([ready](AppHandle&) {
    if (ready) write_file(ready, "ready");
  });
  try {
    builder.build(cfg)->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper: %s\n", mirvak::core::error_text(e).c_str());
    return 3;
  }
}
