#include "peripherals/scales.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/json_reply.hpp"
#include "core/log.hpp"
#include "peripherals/scale_lines.hpp"

namespace mirvak::peripherals {

namespace asio = boost::asio;
using core::Error;

namespace {

constexpr std::size_t kReadSize = 64;

// The port with the context its I/O object needs. The reader thread runs the context for one
// read at a time, which is how a read gives up after the read time-out.
struct OpenPort {
  asio::io_context io;
  asio::serial_port port{io};
};

std::unique_ptr<OpenPort> open_port(const ScaleConfig& config) {
  auto p = std::make_unique<OpenPort>();
  const auto fail = [&](const auto& ec) {
    return Error::with_cause(fmt::format("failed to open serial port {}", config.port_name), ec.message());
  };
  boost::system::error_code ec;
  p->port.open(config.port_name, ec);
  if (ec) throw fail(ec);
  using sp = asio::serial_port_base;
  p->port.set_option(sp::baud_rate(config.baud_rate), ec);
  if (!ec) p->port.set_option(sp::character_size(8), ec);
  if (!ec) p->port.set_option(sp::parity(sp::parity::none), ec);
  if (!ec) p->port.set_option(sp::stop_bits(sp::stop_bits::one), ec);
  if (!ec) p->port.set_option(sp::flow_control(sp::flow_control::none), ec);
  if (ec) throw fail(ec);
  const int fd = p->port.native_handle();
  // With VMIN 0 a read without data answers 0 like a hang-up; with 1 it answers EAGAIN, so that
  // zero bytes always mean end of file.
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw fail(std::error_code(errno, std::system_category()));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) throw fail(std::error_code(errno, std::system_category()));
  return p;
}

// A page that cannot be reached does not stop the scale.
void emit(core::EventSink& sink, std::string_view event, const nlohmann::ordered_json& payload) {
  if (auto failure = sink.emit_ordered(event, payload))
    core::log::ignored(core::log::targets::peripherals, fmt::format("send {}", event), *failure);
}

// Waits up to the read time-out for bytes; answers the bytes read, an empty text on time-out,
// or the error.
struct ReadResult {
  std::string bytes;
  std::optional<std::string> error;
};

ReadResult read_some(OpenPort& p) {
  // Not a synchronous read: woken for bytes that another reader of the same tty took, it would
  // wait again with no time-out.
  char buf[kReadSize];
  std::optional<boost::system::error_code> result;
  std::size_t n = 0;
  p.port.async_read_some(asio::buffer(buf, sizeof buf), [&](const boost::system::error_code& ec, std::size_t size) {
    result = ec;
    n = size;
  });
  p.io.restart();
  p.io.run_for(kScaleReadTimeout);
  if (!result) {
    // Bytes that came in the meantime complete the read all the same.
    boost::system::error_code ignored;
    p.port.cancel(ignored);
    p.io.restart();
    p.io.run();
  }
  if (!result || *result == asio::error::operation_aborted) return {};
  // A hang-up (adapter unplugged, far end closed) reads as end of file at once and for ever:
  // asio reports the zero-byte read as eof, which ends the reader like any other error.
  if (*result) return {{}, result->message()};
  return {std::string(buf, n), std::nullopt};
}

void reader(std::string id, std::string unit, std::unique_ptr<OpenPort> port, WeightPattern pattern,
            std::shared_ptr<ReaderControl> control, std::shared_ptr<core::EventSink> sink) {
  LineBuffer pending;
  while (!control->stop_requested()) {
    auto r = read_some(*port);
    // What arrives after the stop belongs to no reader any more.
    if (control->stop_requested()) break;
    if (r.error) {
      core::log::warn(core::log::targets::peripherals, "scale[{}] read error: {}; stopping reader", id, *r.error);
      nlohmann::ordered_json e;
      e["error"] = *r.error;
      e["id"] = id;
      emit(*sink, kScaleErrorEvent, e);
      break;
    }
    for (const auto& line : pending.feed(r.bytes)) {
      std::string text = clean_line(line);
      if (text.empty()) continue;
      nlohmann::ordered_json reading;
      reading["id"] = id;
      reading["value"] = core::or_null(pattern.weight(text));
      reading["unit"] = unit;
      reading["raw"] = std::move(text);
      emit(*sink, kScaleReadingEvent, reading);
    }
  }
  core::log::info(core::log::targets::peripherals, "scale[{}] reader thread exiting", id);
  boost::system::error_code ignored;
  // Exclusivity outlives the descriptor while any other holds the device open.
  ::ioctl(port->port.native_handle(), TIOCNXCL);
  port->port.close(ignored);
  port.reset();
  control->mark_closed();
}

void set_thread_name(const std::string& id) {
  // The kernel keeps 15 bytes of a thread name.
  std::string name = "mirvak-scale-" + id;
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

void scale_start(ScaleRegistry& registry, std::shared_ptr<core::EventSink> sink, const ScaleStartArgs& args) {
  // The old reader notices its flag only after its current read: wait for it to let go of the
  // port, or opening the same port again would find it busy.
  if (auto previous = scale_registry_stop(registry, args.id)) previous->control->wait_closed(kScaleRestartWait);

  auto port = open_port(args.config);
  std::optional<WeightPattern> pattern;
  try {
    pattern.emplace(args.config.weight_regex);
  } catch (const Error& e) {
    throw Error(fmt::format("invalid weight_regex: {}", args.config.weight_regex), e);
  }

  ScaleHandle handle{args.config.port_name};
  try {
    std::thread t([id = args.id, unit = args.config.unit, port = std::move(port), pattern = std::move(*pattern),
                   control = handle.control, sink = std::move(sink)]() mutable {
      set_thread_name(id);
      reader(std::move(id), std::move(unit), std::move(port), std::move(pattern), std::move(control),
             std::move(sink));
    });
    t.detach();
  } catch (const std::system_error& e) {
    throw Error::with_cause("failed to spawn scale reader thread", e.code().message());
  }

  std::lock_guard lock(registry.mutex);
  registry.scales.insert_or_assign(args.id, std::move(handle));
}

void scale_stop(ScaleRegistry& registry, const std::string& id) { scale_registry_stop(registry, id); }

std::vector<ActiveScale> scale_active(ScaleRegistry& registry) {
  std::vector<ActiveScale> out;
  std::lock_guard lock(registry.mutex);
  for (const auto& [id, handle] : registry.scales) out.push_back({id, handle.port_name});
  return out;
}

nlohmann::ordered_json to_json(const ActiveScale& scale) {
  nlohmann::ordered_json j;
  j["id"] = scale.id;
  j["port_name"] = scale.port_name;
  return j;
}

}  // namespace mirvak::peripherals
