#pragma once

// The HTTP/1.1 server that tests of HTTP-speaking code talk to, on 127.0.0.1 with a port the
// system picks: it reads each request (head, then a Content-Length body), records it, and writes
// what the test's handler answers, byte for byte. Connections stay open until an answer closes
// one. Used by the HTTP client's tests, the store's fake cloud and the bridge's page server.

#include <stdlib.h>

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
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_request.hpp"

namespace mirvak::test {

// What the server writes for one request.
struct RawReply {
  std::string raw;    // written after the delay
  std::string first;  // written at once, before the delay
  std::chrono::milliseconds delay{0};
  bool close = false;  // the connection is closed after the answer
};

// A page as the whole answer, not to be cached, and the connection closed after it. `headers`
// are further header lines, each ending in "\r\n".
inline RawReply html_reply(std::string_view body, std::string_view status = "200 OK", std::string_view headers = {}) {
  return RawReply{"HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n" +
                      std::string(headers) + "\r\n" + std::string(body),
                  {}, std::chrono::milliseconds(0), true};
}

class FakeHttpServer {
 public:
  using Handler = std::function<RawReply(const ReceivedRequest&)>;

  explicit FakeHttpServer(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHttpServer() {
    io_.stop();
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view path) const { return base() + std::string(path); }
  int connections() const { return connections_.load(); }
  std::vector<ReceivedRequest> requests() const {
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
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      const int id = ++connections_;
      boost::asio::co_spawn(io_, serve(std::move(socket), id), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket, int id) {
    namespace asio = boost::asio;
    std::string buf;
    try {
      for (;;) {
        const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                              asio::use_awaitable);
        ReceivedRequest r;
        r.connection = id;
        const std::size_t length = parse_request_head(std::string_view(buf.data(), n - 4), r);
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
        const RawReply reply = handler_(r);
        if (!reply.first.empty()) co_await asio::async_write(socket, asio::buffer(reply.first), asio::use_awaitable);
        if (reply.delay.count() > 0) {
          asio::steady_timer timer(io_, reply.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await asio::async_write(socket, asio::buffer(reply.raw), asio::use_awaitable);
        if (reply.close) co_return;
      }
    } catch (const boost::system::system_error&) {
      // The client went away.
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// A port with nothing listening: bound by the system, then closed.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Loopback traffic must never go through a proxy of the environment.
inline void bypass_proxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  ::setenv("no_proxy", "*", 1);
}

}  // namespace mirvak::test
