// Runs the LAN task on 127.0.0.1 with a temporary store for the mDNS test: log lines and
// events go to stdout, one a line; a line "restaurant ID" on stdin sets the restaurant as the
// renderer would; it ends when its stdin closes. The responder is given CONFIRM_SECONDS to
// confirm and MAX_RENAMES renames when they are given.
//   lan_task_helper DEVICE_ID [RESTAURANT_ID [CONFIRM_SECONDS [MAX_RENAMES]]]

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "lan/lan_task.hpp"
#include "lan/mdns.hpp"
#include "support/temp_store.hpp"

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class StdoutLogger : public mirvak::core::log::Logger {
 public:
  bool enabled(mirvak::core::log::Level, std::string_view) const override { return true; }
  void log(const mirvak::core::log::Record& r) override {
    print_line(std::string(mirvak::core::log::level_name(r.level)) + " " + std::string(r.target) + ": " +
               std::string(r.message));
  }
  void flush() override {}
};

class StdoutSink : public mirvak::core::EventSink {
 public:
  mirvak::core::SendFailure emit_json_text(std::string_view event, std::string payload) noexcept override {
    print_line("EVENT " + std::string(event) + " " + payload);
    return std::nullopt;
  }
  mirvak::core::SendFailure set_tray_tooltip(std::string_view, const std::string&) noexcept override {
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  namespace log = mirvak::core::log;
  log::set_logger(std::make_unique<StdoutLogger>());
  log::set_max_level(log::LevelFilter::Info);

  mirvak::test::TempStore store;
  auto restaurant = std::make_shared<mirvak::core::RestaurantContext>();
  if (argc > 2 && argv[2][0] != '\0') restaurant->set(std::string(argv[2]));
  mirvak::lan::LanState state{argv[1], store.db(), restaurant, {}, {}};
  mirvak::lan::LanTaskOptions options;
  options.server.address = "127.0.0.1";
  mirvak::lan::AdvertiseLimits limits;
  if (argc > 3) limits.confirm_within = std::chrono::milliseconds(static_cast<long>(std::stod(argv[3]) * 1000));
  if (argc > 4) limits.max_renames = std::stoi(argv[4]);
  options.advertise = [limits](std::string device, std::optional<std::string> restaurant, std::uint16_t port) {
    return mirvak::lan::advertise_lan_service(std::move(device), std::move(restaurant), port, limits);
  };
  {
    mirvak::core::Runtime runtime;
    mirvak::lan::start_lan_task(runtime, std::make_shared<StdoutSink>(), std::move(state), options);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("restaurant ", 0) == 0) {
        restaurant->set(line.substr(11));
        print_line("RESTAURANT " + line.substr(11));
      }
    }
  }
  return 0;
}
