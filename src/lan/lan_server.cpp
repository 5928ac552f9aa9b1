#include "lan/lan_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/outbox_writer.hpp"

namespace mirvak::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
namespace log = core::log;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The open connections, in all and per source address. A connection waits from its accept to
// the end of its first request head and again between requests; it is busy from a complete
// head to the end of its answer. When every slot is taken, a new peer gets the slot of the
// connection that has waited longest, which is closed: a few addresses holding silent or idle
// connections cannot shut out the others, and no request under way is cut.
//
//   admit -> waiting -> (busy -> waiting)* -> release
//   waiting -> closed for room (its slot is given at once; the connection ends on its strand)
class ConnectionTable {
 public:
  struct Connection {
    Connection(asio::ip::address a, asio::any_io_executor e) : address(std::move(a)), executor(std::move(e)) {}
    const asio::ip::address address;
    const asio::any_io_executor executor;  // the connection's strand
    // On the strand only: the stream while the connection is served, and whether it was closed for room.
    beast::tcp_stream* stream = nullptr;
    bool closed = false;

   private:
    friend class ConnectionTable;
    // Under the table's mutex.
    std::list<std::shared_ptr<Connection>>::iterator place;
    bool waiting = true;
    bool evicted = false;
  };

  explicit ConnectionTable(const ServerLimits& limits) : limits_(limits) {}

  // A waiting connection for the peer, or none when its address holds its limit, or when all
  // slots are taken and none waits.
  std::shared_ptr<Connection> admit(const asio::ip::address& peer, asio::any_io_executor executor) {
    std::shared_ptr<Connection> victim;
    auto connection = std::make_shared<Connection>(peer, std::move(executor));
    {
      std::lock_guard lock(mutex_);
      if (const auto it = per_address_.find(peer);
          it != per_address_.end() && it->second >= limits_.max_connections_per_address)
        return nullptr;
      if (total_ >= limits_.max_connections) {
        if (waiting_.empty()) return nullptr;
        victim = waiting_.front();
        victim->evicted = true;
        drop(*victim);
      }
      connection->place = waiting_.insert(waiting_.end(), connection);
      ++per_address_[peer];
      ++total_;
    }
    if (victim) {
      log::debug(log::targets::lan, "LAN connection from {} closed to make room for {}", victim->address.to_string(),
                 peer.to_string());
      asio::post(victim->executor, [victim] {
        victim->closed = true;
        if (victim->stream) victim->stream->close();
      });
    }
    return connection;
  }

  // A complete head has come: false when the connection was closed for room meanwhile.
  bool busy(Connection& c) {
    std::lock_guard lock(mutex_);
    if (c.evicted) return false;
    if (c.waiting) busy_.splice(busy_.end(), waiting_, c.place);
    c.waiting = false;
    return true;
  }

  // The answer is written: the connection waits for its next request, the latest to wait.
  void waiting(Connection& c) {
    std::lock_guard lock(mutex_);
    if (c.evicted) return;
    waiting_.splice(waiting_.end(), c.waiting ? waiting_ : busy_, c.place);
    c.waiting = true;
  }

  void release(Connection& c) {
    std::lock_guard lock(mutex_);
    if (!c.evicted) drop(c);
  }

 private:
  void drop(Connection& c) {
    (c.waiting ? waiting_ : busy_).erase(c.place);
    --total_;
    if (const auto it = per_address_.find(c.address); --it->second == 0) per_address_.erase(it);
  }

  ServerLimits limits_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> per_address_;
  // Each list in the order its connections entered it.
  std::list<std::shared_ptr<Connection>> waiting_, busy_;
};

bool peer_gone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe;
}

// What every connection shares: the state and the one writer of submissions.
struct Shared {
  explicit Shared(LanState s) : state(std::move(s)), writer(state.db) {}
  const LanState state;
  store::OutboxWriter writer;
};

asio::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<Shared> shared,
                                       ServerLimits limits, ConnectionTable& table,
                                       ConnectionTable::Connection& connection) {
  const LanState* state = &shared->state;
  struct Exposed {
    ConnectionTable::Connection& connection;
    ~Exposed() { connection.stream = nullptr; }
  } exposed{connection};
  connection.stream = &stream;
  if (connection.closed) co_return;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Idle wait: nothing of the next request has come yet.
    if (buffer.size() == 0) {
      stream.expires_after(first ? limits.head_timeout : limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    // The limit is applied once the head is answered for: a declared length over it must not
    // stop the head from being read (the Content-Type check comes first).
    parser.body_limit(boost::none);
    stream.expires_after(limits.head_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (!table.busy(connection)) break;
    if (hec) {
      if (peer_gone(hec)) break;
      Response bad = head_read_failure(hec == http::error::header_limit, hec.message());
      stream.expires_after(limits.body_timeout);
      co_await http::async_write(stream, bad, kTuple);
      break;
    }

    std::optional<Response> answer = answer_head(*state, parser.get().base());
    bool close_after = false;
    if (!answer) {
      parser.body_limit(kBodyLimit);
      boost::system::error_code bec;
      if (const auto declared = parser.content_length(); declared && *declared > kBodyLimit) {
        // Refused before any "100 Continue": the peer is not asked for a body it may not send.
        bec = http::error::body_limit;
      } else {
        if (core::ascii_iequal(parser.get()[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          stream.expires_after(limits.body_timeout);
          auto [cec, cn] =
              co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
          if (cec) break;
        }
        stream.expires_after(limits.body_timeout);
        std::size_t bn = 0;
        std::tie(bec, bn) = co_await http::async_read(stream, buffer, parser, kTuple);
      }
      if (bec == http::error::body_limit) {
        // The rest of the body is never read: answer and close.
        answer = body_read_failure(*state, parser.get().base(), true, bec.message());
        close_after = true;
      } else if (bec) {
        if (bec == http::error::end_of_stream || bec == asio::error::eof || bec == asio::error::connection_reset) break;
        answer = body_read_failure(*state, parser.get().base(), false, bec.message());
        close_after = true;
      } else {
        // The insert is awaited, not run here: the writer stores every submission waiting at
        // the moment in one commit, and this worker serves other connections meanwhile.
        answer = co_await answer_body(*state, parser.get().base(), parser.get().body(), shared->writer);
      }
    } else if (!parser.is_done()) {
      // Answered from the head alone: the unread body would be taken for the next request.
      close_after = true;
    }
    if (close_after) answer->keep_alive(false);

    stream.expires_after(limits.body_timeout);
    auto [wec, wn] = co_await http::async_write(stream, *answer, kTuple);
    if (wec) break;
    if (close_after) {
      // Closing with unread bytes would reset the connection before the peer reads the answer:
      // drain a little of what it still sends, briefly.
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(std::chrono::seconds(2));
      std::size_t drained = 0;
      while (drained < 2 * kBodyLimit) {
        buffer.clear();
        auto [dec, dn] = co_await stream.async_read_some(buffer.prepare(64 * 1024), kTuple);
        if (dec) break;
        drained += dn;
      }
      break;
    }
    if (!answer->keep_alive()) break;
    table.waiting(connection);
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Shared> state,
                            ServerLimits limits) {
  auto table = std::make_shared<ConnectionTable>(limits);
  RefusalLog refusals;
  try {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
            ec == asio::error::connection_reset)
          continue;
        if (!co_await core::sleep_for(std::chrono::seconds(1))) co_return;
        continue;
      }
      boost::system::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      if (pec) continue;
      const auto address = peer.address();
      if (!is_local_address(address)) {
        refusals.refused(address);
        socket.close(pec);
        continue;
      }
      auto strand = socket.get_executor();
      auto connection = table->admit(address, strand);
      if (!connection) {
        log::debug(log::targets::lan, "LAN connection from {} closed: too many connections", address.to_string());
        socket.close(pec);
        continue;
      }
      // Answers are small: do not hold them back waiting for the peer's acknowledgement.
      socket.set_option(tcp::no_delay(true), pec);
      asio::co_spawn(
          strand,
          [stream = beast::tcp_stream(std::move(socket)), state, limits, table, connection, address]() mutable
              -> asio::awaitable<void> {
            struct Release {
              ConnectionTable& table;
              ConnectionTable::Connection& connection;
              ~Release() { table.release(connection); }
            } release{*table, *connection};
            try {
              co_await serve_connection(std::move(stream), state, limits, *table, *connection);
            } catch (const std::exception& e) {
              log::debug(log::targets::lan, "LAN connection from {} ended: {}", address.to_string(), e.what());
            }
          },
          asio::detached);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return;
    log::error(log::targets::lan, "LAN server exited: {}", e.code().message());
  }
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

tcp::endpoint start_lan_server(core::Runtime& runtime, LanState state, ServerOptions options) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) throw core::Error(ec.message());
  const tcp::endpoint endpoint(address, options.port);

  auto acceptor = std::make_shared<tcp::acceptor>(runtime.context());
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw core::Error(ec.message());
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) throw core::Error(ec.message());

  log::info(log::targets::lan, "LAN server listening on {}", endpoint_text(bound));
  runtime.spawn("lan server", serve(std::move(acceptor), std::make_shared<Shared>(std::move(state)), options.limits));
  return bound;
}

}  // namespace mirvak::lan
