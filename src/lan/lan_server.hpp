#pragma once

// The LAN hub's HTTP/1.1 server on the asynchronous runtime: the listener, the accept loop
// and one coroutine per connection with keep-alive. A connection from an address that is not
// local is closed at once; time-outs and bounds keep a slow or stuck peer from holding the
// others or the till, and a full server makes room for a new peer by closing the connection
// that has waited longest for a request.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime.hpp"
#include "lan/http_api.hpp"

namespace mirvak::lan {

struct ServerLimits {
  // From the first byte of a request to the end of its head; also the wait for the first
  // request of a new connection.
  std::chrono::milliseconds head_timeout{10'000};
  // Reading a body of up to 2 MiB, and writing an answer.
  std::chrono::milliseconds body_timeout{30'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{15'000};
  std::size_t header_limit = 16 * 1024;
  // When all are taken, a new peer gets the slot of the connection that has waited longest
  // (before its first complete head, or idle between requests); none under way is closed.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 64;
};

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = LAN_PORT;
  ServerLimits limits;
};

// "a.b.c.d:port"
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Binds the listener (SO_REUSEADDR, which on Linux still refuses a port another listener
// holds), logs "LAN server listening on {}", spawns the serve task and answers the bound
// address. Throws core::Error with the operating system's message when it cannot bind.
boost::asio::ip::tcp::endpoint start_lan_server(core::Runtime& runtime, LanState state, ServerOptions options = {});

}  // namespace mirvak::lan
