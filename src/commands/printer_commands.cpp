#include "commands/printer_commands.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "peripherals/printer_transport.hpp"
#include "peripherals/printer_usb.hpp"
#include "peripherals/receipt.hpp"

namespace mirvak::commands {

namespace p = peripherals;

namespace {

using Clock = std::chrono::steady_clock;

// When the call was made; obtained on the main thread with the other parameters, so the
// device queue's jobs carry their call times in queue order.
struct CalledAt {
  Clock::time_point obtain(Invocation&) const { return Clock::now(); }
};

// The printers whose last send failed. A job called before its printer failed is answered with
// that failure at once rather than tried again: twenty prints to a printer that does not
// answer cost one connect time-out, not twenty, and the calls queued behind them (a drawer on
// another printer) are not held for minutes. A call made after the failure tries the printer.
class PrinterFailures {
 public:
  void send(const p::PrinterTransport& transport, std::string_view bytes, Clock::time_point called_at) {
    const std::string key = printer_key(transport);
    {
      std::lock_guard lock(mutex_);
      // Jobs run in call order, so a failure older than this call concerns no later job either.
      std::erase_if(failed_, [&](const auto& entry) { return entry.second.first < called_at; });
      if (const auto found = failed_.find(key); found != failed_.end()) throw found->second.second;
    }
    try {
      p::printer_send(transport, bytes);
    } catch (const core::Error& e) {
      std::lock_guard lock(mutex_);
      failed_.insert_or_assign(key, std::pair{Clock::now(), e});
      throw;
    }
    std::lock_guard lock(mutex_);
    failed_.erase(key);
  }

 private:
  static std::string printer_key(const p::PrinterTransport& transport) {
    if (const auto* tcp = std::get_if<p::TcpTransport>(&transport))
      return "tcp " + tcp->host + " " + std::to_string(tcp->port);
    const auto& usb = std::get<p::UsbTransport>(transport);
    return "usb " + usb.vendor_id + " " + usb.product_id;
  }

  std::mutex mutex_;
  std::map<std::string, std::pair<Clock::time_point, core::Error>> failed_;
};

}  // namespace

void register_printer_commands(CommandTable& table) {
  auto failures = std::make_shared<PrinterFailures>();

  table.add_off_main_thread("printer_list_usb", with(), [] { return json_array(p::list_usb_devices(p::system_usb())); });

  table.add_off_main_thread("printer_print", with(arg<p::PrintReceiptPayload>("payload"), CalledAt{}),
                            [failures](const p::PrintReceiptPayload& payload, Clock::time_point called_at) {
                              failures->send(payload.config.transport, p::print_job(payload), called_at);
                            });

  table.add_off_main_thread("printer_test", with(arg<p::PrinterConfig>("config"), CalledAt{}),
                            [failures](const p::PrinterConfig& config, Clock::time_point called_at) {
                              failures->send(config.transport, p::test_job(config), called_at);
                            });

  table.add_off_main_thread("drawer_kick", with(arg<p::PrinterConfig>("config"), CalledAt{}),
                            [failures](const p::PrinterConfig& config, Clock::time_point called_at) {
                              failures->send(config.transport, p::drawer_kick_job(config), called_at);
                            });
}

}  // namespace mirvak::commands
