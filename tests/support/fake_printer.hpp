#pragma once

// Network printers on loopback for tests: one that accepts one connection and keeps every
// byte until the sender closes, or, when told to, accepts and never reads; one that takes its
// bytes slowly; one that takes no connection and tells whether one came; one whose
// connections hang. Their threads end with them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::test {

class FakePrinter {
 public:
  enum class Mode { Read, NeverRead };

  // Listens on 127.0.0.1 (or ::1) with a port the system chooses.
  explicit FakePrinter(Mode mode = Mode::Read, bool ipv6 = false) : mode_(mode) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (mode_ == Mode::NeverRead) {
      // A small window fills at once, so the sender blocks soon.
      int small = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen");
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakePrinter() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  // Everything received on the connection, once the sender has closed it.
  std::string received(std::chrono::seconds within = std::chrono::seconds(10)) {
    if (future_.wait_for(within) != std::future_status::ready) return "<no close within the time>";
    return future_.get();
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    std::string data;
    if (c >= 0) {
      if (mode_ == Mode::Read) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<std::size_t>(n));
      } else {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(c);
    }
    promise_.set_value(std::move(data));
  }

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::promise<std::string> promise_;
  std::future<std::string> future_ = promise_.get_future();
  std::thread thread_;
};

// A printer that takes its bytes slowly, as one does while it prints: small segments and a
// small receive window, so that little waits in the kernel's buffers, and at most `per_tick`
// bytes read every 10 ms, the oldest connection first. After `stop_after` bytes in all it
// stops reading and keeps its connections open. Every connection is taken as it comes.
class SlowPrinter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    std::string data;
    bool closed = false;  // the sender closed it and every byte was read
  };

  explicit SlowPrinter(std::size_t per_tick, std::size_t stop_after = std::numeric_limits<std::size_t>::max())
      : per_tick_(per_tick), stop_after_(stop_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int window = 4096, segment = 536;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen");
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~SlowPrinter() {
    stop_ = true;
    thread_.join();
    for (int c : fds_) ::close(c);
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  // While held it takes connections but reads nothing, as a printer busy with a job.
  void hold() { held_ = true; }
  void release() { held_ = false; }

  std::vector<Connection> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // When a byte was last read; the epoch when none was.
  Clock::time_point last_read() const {
    std::lock_guard lock(mutex_);
    return last_read_;
  }
  // Waits until `count` connections have been closed by the sender and read to their end.
  bool wait_closed(std::size_t count, std::chrono::seconds within = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] {
      return std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c.closed; }) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }

 private:
  void serve() {
    char buf[65536];
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mutex_);
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        fds_.push_back(c);
        connections_.emplace_back();
      }
      std::size_t budget = held_ ? 0 : per_tick_;
      for (std::size_t i = 0; i < fds_.size() && budget > 0 && total_ < stop_after_; ++i) {
        if (connections_[i].closed) continue;
        const std::size_t want = std::min({budget, sizeof buf, stop_after_ - total_});
        const ssize_t n = ::recv(fds_[i], buf, want, 0);
        if (n == 0) connections_[i].closed = true;
        if (n <= 0) continue;
        connections_[i].data.append(buf, static_cast<std::size_t>(n));
        budget -= static_cast<std::size_t>(n);
        total_ += static_cast<std::size_t>(n);
        last_read_ = Clock::now();
      }
      changed_.notify_all();
    }
  }

  std::size_t per_tick_;
  std::size_t stop_after_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> fds_;
  std::vector<Connection> connections_;
  std::size_t total_ = 0;
  Clock::time_point last_read_{};
  std::thread thread_;
};

// A listener that takes no connection: a connection made to it waits in its queue, so whether
// one came is known the moment the sender's call has returned.
class QuietListener {
 public:
  QuietListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("bind/listen");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~QuietListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool connection_waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
  std::uint16_t port_;
};

// A listener whose accept queue is full drops new connection requests: the connect hangs.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::vector<int> fillers_;
};

}  // namespace mirvak::test
