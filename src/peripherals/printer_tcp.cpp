#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error.hpp"
#include "peripherals/printer_transport.hpp"

namespace mirvak::peripherals {

using core::Error;

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Connects with a time-out; throws the cause alone.
void connect_within(int fd, const addrinfo& addr, std::chrono::milliseconds timeout) {
  if (!set_nonblocking(fd, true)) throw Error(std::strerror(errno));
  const int rc = ::connect(fd, addr.ai_addr, addr.ai_addrlen);
  const int connect_errno = errno;
  if (!set_nonblocking(fd, false)) throw Error(std::strerror(errno));
  if (rc == 0) return;
  if (connect_errno != EINPROGRESS) throw Error(std::strerror(connect_errno));

  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) throw Error(std::strerror(errno));
  if (ready == 0) throw Error("connection timed out");
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw Error(std::strerror(errno));
  if (err != 0) throw Error(std::strerror(err));
}

void set_send_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw Error(std::strerror(errno));
}

constexpr std::chrono::milliseconds kWriteRetry{100};

// Sends every byte. A printer that keeps taking bytes, however slowly, is given the time it
// needs; the write fails once `stall` passes in which the socket accepted none.
void write_all(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  auto last_progress = Clock::now();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      last_progress = Clock::now();
      continue;
    }
    if (n == 0) throw Error::with_cause("tcp write failed", "failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error::from_errno("tcp write failed", errno);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_progress + stall - Clock::now());
    // The same text as a blocking send's own time-out.
    if (left.count() <= 0) throw Error::from_errno("tcp write failed", EAGAIN);
    // The socket reports room only once a good part of its buffer is free, but takes bytes
    // before that: look again every 100 ms at least.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min(left, kWriteRetry).count())) < 0 && errno != EINTR)
      throw Error::from_errno("tcp write failed", errno);
  }
}

}  // namespace

void tcp_send(const TcpTransport& printer, std::string_view bytes, const TcpTimeouts& timeouts) {
  const std::string address = fmt::format("{}:{}", printer.host, printer.port);

  const std::string unresolved = fmt::format("could not resolve {}", address);
  // The resolver reads a C string: a host with a NUL in it would be cut there and name
  // another host.
  if (printer.host.find('\0') != std::string::npos) throw Error(unresolved);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(printer.port);
  if (getaddrinfo(printer.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) throw Error(unresolved);
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  // Only the first address is tried.
  const addrinfo& addr = *found;

  const std::string connect_failed = fmt::format("tcp connect to {} failed", address);
  Socket sock(::socket(addr.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) throw Error::from_errno(connect_failed, errno);
  try {
    connect_within(sock.fd(), addr, timeouts.connect);
  } catch (const Error& cause) {
    throw Error(connect_failed, cause);
  }

  // Set on the socket as well; the writes wait in poll() so that the limit runs from the last
  // byte taken rather than from the start of a send.
  set_send_timeout(sock.fd(), timeouts.send);
  write_all(sock.fd(), bytes, timeouts.send);
  // Closed without shutdown and without reading.
}

}  // namespace mirvak::peripherals
