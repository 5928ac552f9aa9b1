#pragma once

// What the store tests share besides support/test_env.hpp: a fake cloud on 127.0.0.1 and a way
// to await a task of a runtime from the test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_request.hpp"
#include "support/test_env.hpp"

namespace mirvak::sync::test {

namespace asio = boost::asio;
using asio::ip::tcp;

using mirvak::test::bypass_proxies;
using mirvak::test::capture_log;
using mirvak::test::PrivateHome;
using mirvak::test::TempDir;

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

// Polls until the predicate holds; false when it still does not after the timeout.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
      : server_([handler = std::move(handler)](const Received& r) {
          const Reply reply = handler(r);
          return mirvak::test::RawReply{wire(reply), {}, reply.delay, reply.cut};
        }) {}

  std::uint16_t port() const { return server_.port(); }
  std::string base() const { return server_.base(); }
  std::vector<Received> requests() const { return server_.requests(); }
  std::size_t count() const { return server_.count(); }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return server_.wait_for_requests(n, timeout);
  }

 private:
  mirvak::test::FakeHttpServer server_;
};

using mirvak::test::closed_port;

}  // namespace mirvak::sync::test
