#pragma once

// What the store tests share besides support/test_env.hpp: a private home without proxies, a
// fake cloud on 127.0.0.1 and a way to await a task of a runtime from the test thread.

#include <stdlib.h>
#include <strings.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/http_request.hpp"
#include "support/test_env.hpp"

namespace mirvak::store::test {

namespace asio = boost::asio;
using asio::ip::tcp;

using mirvak::test::capture_log;
using mirvak::test::TempDir;

// Points every folder variable at `dir` and keeps loopback traffic away from any proxy.
inline void private_environment(const std::filesystem::path& dir) {
  mirvak::test::point_home_at(dir);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  ::setenv("no_proxy", "*", 1);
}

// Runs `task` on the runtime and waits for it on this thread; rethrows what it threw.
template <typename T>
T await_on(core::Runtime& rt, asio::awaitable<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&promise](std::exception_ptr e, auto... value) {
    if (e) promise.set_exception(e);
    else promise.set_value(std::move(value)...);
  });
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task timed out");
  return future.get();
}

// One request as the fake cloud read it.
using Received = mirvak::test::ReceivedRequest;

struct Reply {
  int status = 200;
  std::string body = "ok";
  std::chrono::milliseconds delay{0};  // before the answer is written
  core::HttpHeaders headers;           // besides Content-Length
  // The Content-Length promises more than the body, and the connection closes after it.
  bool cut = false;
};

inline std::string wire(const Reply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(core::http_reason_phrase(r.status)) + "\r\nContent-Length: " +
                    std::to_string(r.body.size() + (r.cut ? 10 : 0)) + "\r\n";
  for (const auto& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  return out + "\r\n" + r.body;
}

// An HTTP/1.1 server on 127.0.0.1 with a port chosen by the system: records every request
// and answers what the handler says. Keeps connections alive.
class FakeCloud {
 public:
  using Handler = std::function<Reply(const Received&)>;

  explicit FakeCloud(Handler handler = [](const Received&) { return Reply{}; })
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeCloud() {
    io_.stop();
    thread_.join();
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count() >= n;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buf;
    try {
      for (;;) {
        const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                              asio::use_awaitable);
        Received r;
        const std::size_t length = mirvak::test::parse_request_head(std::string_view(buf.data(), n - 4), r);
        buf.erase(0, n);
        if (buf.size() < length)
          co_await asio::async_read(socket, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()),
                                    asio::use_awaitable);
        r.body = buf.substr(0, length);
        buf.erase(0, length);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(r);
        }
        const Reply reply = handler_(r);
        if (reply.delay.count() > 0) {
          asio::steady_timer timer(io_, reply.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        const std::string out = wire(reply);
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        if (reply.cut) co_return;
      }
    } catch (const boost::system::system_error&) {
      // The client went away.
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
  std::thread thread_;
};

// A port with nothing listening: bound by the system, then closed.
inline std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace mirvak::store::test
