/*
 * Runs the LAN HTTP server on a loopback port of the system's choosing, over a temporary store and
 * a shared restaurant context, and drives it with raw request bytes from a blocking Client. The
 * tests cover routes on a kept-alive connection, concurrent submissions landing in the outbox, and
 * refusals of bodies, headers and malformed requests. They also cover head and idle time-outs,
 * connection limits with eviction of waiting peers, refusal of non-local source addresses, and a
 * held port. Every test except the last calls start() before making clients, because port_ is zero
 * until then.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/time.h>

#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "lan/lan_server.hpp"
#include "store/outbox.hpp"
#include "support/temp_store.hpp"
#include "support/test_env.hpp"

namespace mirvak::lan {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// A blocking loopback client of the server on `port`, from a chosen source address, with a
// receive deadline.
class Client {
 public:
  // Binding to `from` with port 0 before connecting sets the source address the server sees, so
  // one test can act as many peers. On Linux, every 127.x address is on loopback.
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1",
                  std::chrono::milliseconds deadline = std::chrono::seconds(5))
      : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    // Splits the deadline into seconds and microseconds for SO_RCVTIMEO. For example, the default
    // 5000 ms gives {5, 0}, and 1500 ms would give {1, 500000}.
    timeval tv{static_cast<time_t>(deadline.count() / 1000), static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // Without an error_code argument, asio::write blocks until every byte is sent, or throws.
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }

  // The next answer; a HEAD answer has no body to read. Throws when none comes before the
  // deadline (plain recv: the socket's receive time-out holds there).
  Response read(bool head = false) {
    // A fresh parser for each answer, with answer bodies capped at 8 MiB.
    http::response_parser<http::string_body> parser;
    parser.body_limit(8 * 1024 * 1024);
    // skip(true) marks the answer as having no body despite its Content-Length, so the parser is
    // done after the head.
    parser.skip(head);
    // eager(true) lets one put() parse the body along with the head, so a fully buffered answer
    // completes in a single call.
    parser.eager(true);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        // The bytes the parser takes are dropped. The rest stay in pending_ for the next round or
        // the next answer, which is how an interim "100 Continue" and the final answer after it
        // are read separately.
        const std::size_t used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        // need_more only means the message is not complete yet.
        if (ec && ec != http::error::need_more) throw std::runtime_error("bad answer: " + ec.message());
        if (parser.is_done()) return parser.release();
        // Progress without an error can leave more to parse, such as the body after the head. On
        // need_more, or when nothing was taken, more bytes must come from the socket.
        if (!ec && used > 0) continue;
      }
      char chunk[16 * 1024];
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      // recv returns 0 at end of file and -1 with EAGAIN when SO_RCVTIMEO runs out. This tells a
      // closed connection, a late answer and other failures apart.
      if (n == 0) throw std::runtime_error("closed before an answer");
      if (n < 0 && errno != EAGAIN) throw std::runtime_error(std::string("no answer: ") + std::strerror(errno));
      if (n < 0) throw std::runtime_error("no answer before the deadline");
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Response exchange(std::string_view raw, bool head = false) {
    send(raw);
    return read(head);
  }

  // Whether the server has closed the connection (end of file or reset before the deadline).
  bool closed_by_server() {
    char c;
    // Blocks for up to the deadline waiting for one byte. End of file or a reset means closed.
    // Data or the time-out both give false, and a byte that arrives is consumed.
    const ssize_t n = ::recv(socket_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
};

// Content-Length comes from the body's size. For example, the body "{}" gives Content-Length: 2,
// and the request ends with those two bytes.
std::string post(std::string_view path, std::string_view body, std::string_view type = "application/json") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: till\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class LanServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    LanState state;
    state.device_id = "0f1e2d3c-4b5a-4697-8877-665544332211";
    state.db = store_.db();
    state.restaurant = restaurant_;
    state.origins = OriginPolicy({"https://app.mirvak.example"});
    // Reports no LAN address.
    state.lan_ip = [] { return std::optional<std::string>(); };
    // A port of the system's choosing: only the bind error needs the real one.
    const auto bound = start_lan_server(*runtime_, std::move(state), {"127.0.0.1", 0, limits});
    port_ = bound.port();
    // The reported endpoint must carry the chosen port, not the 0 that was asked for.
    EXPECT_EQ(endpoint_text(bound), "127.0.0.1:" + std::to_string(port_));
  }

  std::uint16_t port_ = 0;
  test::TempStore store_;
  std::shared_ptr<core::RestaurantContext> restaurant_ = std::make_shared<core::RestaurantContext>();
  // Members are destroyed in reverse order, so runtime_ and the server go first, while the store
  // and context they were given still exist.
  std::unique_ptr<core::Runtime> runtime_ = std::make_unique<core::Runtime>();
};

TEST_F(LanServerTest, ServesRoutesOnOneKeptAliveConnection) {
  start();
  // Set after start, yet both the health answer and the stored row show r-7, so the server reads
  // the shared context at each request.
  restaurant_->set("r-7");
  Client c(port_);
  // The 202 answer echoes the idempotency key, and the key is taken out of the stored body.
  Response queued = c.exchange(post("/orders", R"({"idempotency_key":"k-9","total":12})"));
  ASSERT_EQ(queued.result(), http::status::accepted) << queued.body();
  EXPECT_EQ(nlohmann::json::parse(queued.body())["idempotencyKey"], "k-9");

  // Every exchange here reuses the same connection, so each success shows it was kept alive.
  Response health = c.exchange("GET /health HTTP/1.1\r\nHost: till\r\n\r\n");
  EXPECT_EQ(health.result(), http::status::ok);
  EXPECT_EQ(nlohmann::json::parse(health.body())["restaurant_id"], "r-7");
  // The request sends no Origin, so the answer carries no CORS header.
  EXPECT_EQ(health.find(http::field::access_control_allow_origin), health.end());

  Response head = c.exchange("HEAD /health HTTP/1.1\r\nHost: till\r\n\r\n", true);
  EXPECT_EQ(head.result(), http::status::ok);
  // HEAD gives the Content-Length of the GET body without sending it, and read(true) stops after
  // the head.
  EXPECT_EQ(head[http::field::content_length], std::to_string(health.body().size()));

  Response pre = c.exchange("OPTIONS /orders HTTP/1.1\r\nHost: till\r\nOrigin: http://till.local\r\n"
                            "Access-Control-Request-Method: POST\r\n\r\n");
  EXPECT_EQ(pre.result(), http::status::ok);
  EXPECT_EQ(pre[http::field::access_control_allow_origin], "http://till.local");

  auto entries = store::outbox_list(store_.db(), {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body_json, R"({"total":12})");
  EXPECT_EQ(entries[0].restaurant_id, std::optional<std::string>("r-7"));
}

TEST_F(LanServerTest, ConcurrentSubmissionsAllLandWithTheirOwnAnswers) {
  start();
  restaurant_->set("r-1");
  // 32 connections sending 15 requests each, 480 in all.
  constexpr int kClients = 32, kEach = 15;
  struct Answer {
    std::string key;
    std::string id;
  };
  std::vector<std::vector<Answer>> answers(kClients);
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::string> duplicate_answers(kClients);
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      try {
        Client c(port_);
        // Every thread connects first and then waits on the latch, so the sending overlaps instead
        // of following connection order.
        go.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          const std::string key = "c" + std::to_string(t) + "-" + std::to_string(i);
          const std::string body = R"({"client":)" + std::to_string(t) + R"(,"idempotency_key":")" + key +
                                   R"(","seq":)" + std::to_string(i) + "}";
          // Odd requests go to /kots and even ones to /orders. Each key is unique across threads,
          // for example c3-4.
          Response r = c.exchange(post(i % 2 ? "/kots" : "/orders", body));
          const auto reply = nlohmann::json::parse(r.body());
          if (r.result() != http::status::accepted || reply["idempotencyKey"] != key) {
            // Failures are gathered per thread and checked on the main thread after join.
            failures[t].push_back(key + ": " + std::to_string(r.result_int()) + " " + r.body());
            continue;
          }
          answers[t].push_back({key, reply["id"].get<std::string>()});
        }
        // A key this client has already used, on the same connection.
        Response again = c.exchange(post("/orders", R"({"idempotency_key":"c)" + std::to_string(t) + R"(-0"})"));
        duplicate_answers[t] = std::to_string(again.result_int()) + " " + again.body();
      } catch (const std::exception& e) {
        failures[t].push_back(e.what());
      }
    });
  for (auto& c : clients) c.join();

  for (int t = 0; t < kClients; ++t) {
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(failures[t].empty()) << failures[t].front();
    EXPECT_EQ(duplicate_answers[t],
              R"(500 {"error":"insert into outbox_entries failed: UNIQUE constraint failed: outbox_entries.idempotency_key"})");
  }

  // Every answer names the row stored for that request, and one connection's rows keep its order.
  std::map<std::string, std::int64_t> rowid_of;
  std::map<std::string, std::pair<std::string, std::string>> stored;  // id -> key, body
  {
    auto conn = store_.db()->lock();
    // rowid follows insertion order, which the ordering check below relies on.
    auto rows = conn->prepare("SELECT rowid, id, idempotency_key, body_json, path, restaurant_id FROM outbox_entries");
    while (rows.step()) {
      const auto row = rows.row();
      rowid_of[row.text("id")] = row.int64("rowid");
      stored[row.text("id")] = {row.text("idempotency_key"), row.text("body_json")};
      EXPECT_EQ(row.optional_text("restaurant_id"), std::optional<std::string>("r-1"));
    }
  }
  // Exactly 480 rows: the 32 repeated keys added none.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kClients * kEach));
  for (int t = 0; t < kClients; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) {
      const auto& a = answers[t][i];
      ASSERT_TRUE(stored.count(a.id)) << a.key;
      EXPECT_EQ(stored[a.id].first, a.key);
      EXPECT_EQ(stored[a.id].second,
                R"({"client":)" + std::to_string(t) + R"(,"seq":)" + std::to_string(i) + "}");
      if (i > 0) {
        // Rowids rise within each connection, so a connection's requests are stored in the order
        // they were sent.
        EXPECT_LT(rowid_of[answers[t][i - 1].id], rowid_of[a.id]) << a.key;
      }
    }
  }
}

TEST_F(LanServerTest, OversizedBodiesAreRefusedWithoutBeingStored) {
  start();
  // Declared length over the limit: refused from the head.
  {
    Client c(port_);
    // 2097153 is one byte over 2 MiB. The 413 comes from the declared length, with only 64 KiB of
    // the body ever sent.
    c.send("POST /orders HTTP/1.1\r\nHost: till\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n");
    c.send(std::string(64 * 1024, ' '));
    Response r = c.read();
    EXPECT_EQ(r.result(), http::status::payload_too_large);
    EXPECT_TRUE(r.body().starts_with("Failed to buffer the request body: ")) << r.body();
  }
  // Chunked: refused while it is read, once past the limit.
  {
    Client c(port_);
    c.send("POST /orders HTTP/1.1\r\nHost: till\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1024 * 1024, ' ');
    char size[32];
    // Chunk sizes are written in hex, so 1 MiB is written as 100000.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    // Two 1 MiB chunks, then a one-byte chunk, then the zero chunk that ends the body. The total,
    // 2097153, is the same one byte over 2 MiB as the declared case.
    for (int i = 0; i < 2; ++i) c.send(std::string(size) + chunk + "\r\n");
    c.send("1\r\n \r\n0\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.result(), http::status::payload_too_large);
  }
  // Exactly the limit is taken.
  {
    Client c(port_);
    // "{}" plus kBodyLimit - 2 spaces is valid JSON of exactly kBodyLimit bytes.
    Response r = c.exchange(post("/kots", "{}" + std::string(kBodyLimit - 2, ' ')));
    EXPECT_EQ(r.result(), http::status::accepted) << r.body();
  }
  // Only the request at the limit was stored.
  EXPECT_EQ(store::outbox_list(store_.db(), {}).size(), 1u);
}

TEST_F(LanServerTest, MalformedRequestsGetBadRequest) {
  start();
  // In order: a line with no path or version, an unknown HTTP version, a header line without a
  // colon, a non-numeric Content-Length, and two spaces between method and path.
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/9.9\r\n\r\n",
      "GET /health HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET  /health HTTP/1.1\r\n\r\n",
  };
  for (const char* raw : requests) {
    Client c(port_);
    Response r = c.exchange(raw);
    EXPECT_EQ(r.result(), http::status::bad_request) << raw;
    // After a 400, the server closes the connection too.
    EXPECT_TRUE(c.closed_by_server()) << raw;
  }
  Client big(port_);
  // A single 20 KiB header field gets 431, not 400.
  Response r = big.exchange("GET /health HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.result(), http::status::request_header_fields_too_large);
  // The server is still there.
  Client after(port_);
  EXPECT_EQ(after.exchange("GET /health HTTP/1.1\r\n\r\n").result(), http::status::ok);
}

TEST_F(LanServerTest, IdleAndSlowPeersAreCutOff) {
  ServerLimits limits;
  // Both time-outs are well inside the client's 5 s deadline, so closed_by_server sees the close
  // instead of timing out.
  limits.head_timeout = std::chrono::milliseconds(800);
  limits.idle_timeout = std::chrono::milliseconds(400);
  start(limits);

  Client silent(port_);
  EXPECT_TRUE(silent.closed_by_server());

  // One byte at a time keeps no connection open past the head time-out.
  Client slow(port_);
  // 68 bytes sent 100 ms apart take about 6.8 s, far past the 800 ms head time-out, so the server
  // cuts the peer mid-head.
  const std::string head = "GET /health HTTP/1.1\r\nHost: till\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool cut = false;
  for (char ch : head) {
    boost::system::error_code ec;
    asio::write(slow.socket(), asio::buffer(&ch, 1), ec);
    // A failed write means the server has already closed and reset the connection.
    if (ec) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut || slow.closed_by_server());

  Client kept(port_);
  EXPECT_EQ(kept.exchange("GET /health HTTP/1.1\r\n\r\n").result(), http::status::ok);
  // The answered connection is closed once it has been idle for 400 ms.
  EXPECT_TRUE(kept.closed_by_server());  // after the idle time-out
}

TEST_F(LanServerTest, CrowdsAndSlowPeersDoNotStopOthers) {
  start();
  std::vector<std::unique_ptr<Client>> crowd;
  // 500 silent connections from one address.
  for (int i = 0; i < 500; ++i) crowd.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
  std::atomic<bool> done{false};
  // A third address sends one byte a second of a head with no closing blank line. It checks done
  // every 100 ms, so join returns soon after.
  std::thread loris([&] {
    Client slow(port_, "127.0.0.3");
    const std::string head = "GET /health HTTP/1.1\r\nHost: till\r\n";
    for (std::size_t i = 0; i < head.size() && !done; ++i) {
      boost::system::error_code ec;
      asio::write(slow.socket(), asio::buffer(&head[i], 1), ec);
      for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    // A 1 s deadline: a peer from another address must be answered that quickly despite the crowd
    // and the slow peer.
    Client other(port_, "127.0.0.1", std::chrono::seconds(1));
    Response r = other.exchange("GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.result(), http::status::ok);
  }
  done = true;
  loris.join();
}

// The head of a submission that asks to go on before it sends its body: once "100 Continue"
// has come, the server is under way with that request.
std::string continue_head(std::size_t length) {
  return "POST /orders HTTP/1.1\r\nHost: till\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(LanServerTest, ExpectContinueIsAnsweredFromTheDeclaredLength) {
  start();
  // Over the limit: refused at once, without "100 Continue", and the connection is closed.
  {
    Client c(port_);
    // The head alone, declaring one byte over kBodyLimit, is enough for a refusal.
    c.send(continue_head(kBodyLimit + 1));
    Response r = c.read();
    EXPECT_EQ(r.result(), http::status::payload_too_large);
    EXPECT_TRUE(r.body().starts_with("Failed to buffer the request body: ")) << r.body();
    // The answer itself marks the connection as closing.
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(c.closed_by_server());
  }
  // Within it: "100 Continue", then the answer to the body.
  {
    Client c(port_);
    const std::string body = R"({"idempotency_key":"k-continue"})";
    c.send(continue_head(body.size()));
    // read() returns the interim answer, and the final answer comes only after the body is sent.
    EXPECT_EQ(c.read().result(), http::status::continue_);
    Response r = c.exchange(body);
    EXPECT_EQ(r.result(), http::status::accepted) << r.body();
  }
  EXPECT_EQ(store::outbox_list(store_.db(), {}).size(), 1u);
}

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: till\r\n\r\n";

TEST_F(LanServerTest, AFullServerMakesRoomForANewPeer) {
  start();
  // Default limits, used to size the crowd.
  const ServerLimits limits;
  // Eight addresses hold every slot with silent connections.
  std::vector<std::unique_ptr<Client>> crowd;
  // Eight addresses, each at its per-address share, fill max_connections, as the assert checks.
  for (int a = 1; a <= 8; ++a) {
    const std::string from = "127.0.1." + std::to_string(a);
    for (std::size_t i = 0; i < limits.max_connections_per_address; ++i)
      crowd.push_back(std::make_unique<Client>(port_, from.c_str()));
  }
  ASSERT_EQ(crowd.size(), limits.max_connections);
  // A crowded address still gets no more than its share.
  Client extra(port_, "127.0.1.1");
  // One more connection from a full address is closed instead of being given room.
  EXPECT_TRUE(extra.closed_by_server());

  Client ninth(port_, "127.0.2.1");
  // A new address is served even though every slot was taken.
  EXPECT_EQ(ninth.exchange(std::string(kHealth)).result(), http::status::ok);
  // The room was the connection that had waited longest; the others are still served.
  EXPECT_TRUE(crowd.front()->closed_by_server());
  EXPECT_EQ(crowd[1]->exchange(std::string(kHealth)).result(), http::status::ok);
  EXPECT_EQ(crowd.back()->exchange(std::string(kHealth)).result(), http::status::ok);
}

TEST_F(LanServerTest, RoomIsMadeOnlyFromConnectionsThatWait) {
  ServerLimits limits;
  // Three slots, so each new peer has to take one.
  limits.max_connections = 3;
  start(limits);
  const std::string bodies[] = {R"({"idempotency_key":"k-1"})", R"({"idempotency_key":"k-2"})",
                                R"({"idempotency_key":"k-3"})"};

  Client sending(port_, "127.0.0.2");
  // Mid-request: "100 Continue" has come, but the body is held back.
  sending.send(continue_head(bodies[0].size()));
  ASSERT_EQ(sending.read().result(), http::status::continue_);
  Client older(port_, "127.0.0.3");
  Client newer(port_, "127.0.0.4");

  // Full: of the two silent connections, the one that has waited longer makes room.
  Client first(port_, "127.0.0.5");
  // Full with one request under way and two silent peers: older, made first, is evicted. newer is
  // answered next and then sits idle after its answer.
  EXPECT_EQ(first.exchange(std::string(kHealth)).result(), http::status::ok);
  EXPECT_TRUE(older.closed_by_server());
  EXPECT_EQ(newer.exchange(std::string(kHealth)).result(), http::status::ok);
  // first now has a request under way as well.
  first.send(continue_head(bodies[1].size()));
  ASSERT_EQ(first.read().result(), http::status::continue_);

  // Two requests under way and one connection idle after its answer: the idle one makes room
  // (once the server has seen its answer out, which the client cannot tell, so a refused peer
  // tries again).
  std::unique_ptr<Client> second;
  // Tries for up to 10 s, each time with a fresh client. A refused try throws from exchange, and
  // the loop waits 20 ms before the next.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !second && std::chrono::steady_clock::now() < deadline;) {
    auto peer = std::make_unique<Client>(port_, "127.0.0.6");
    try {
      if (peer->exchange(std::string(kHealth)).result() == http::status::ok) second = std::move(peer);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(second) << "no room was made for a new peer";
  // The evicted one was newer, idle after its answer, and neither request under way.
  EXPECT_TRUE(newer.closed_by_server());
  second->send(continue_head(bodies[2].size()));
  ASSERT_EQ(second->read().result(), http::status::continue_);

  // With every slot under way, a new peer is closed, and the requests go on to their answers.
  Client late(port_, "127.0.0.7");
  // All three slots hold requests under way, so there is nothing to evict.
  EXPECT_TRUE(late.closed_by_server());
  EXPECT_EQ(sending.exchange(bodies[0]).result(), http::status::accepted);
  EXPECT_EQ(first.exchange(bodies[1]).result(), http::status::accepted);
  EXPECT_EQ(second->exchange(bodies[2]).result(), http::status::accepted);
  // All three requests finished, so no eviction touched them.
  EXPECT_EQ(store::outbox_list(store_.db(), {}).size(), 3u);
}

TEST_F(LanServerTest, AFloodFromOutsideIsLoggedOnce) {
  // An outside source address needs a network of the test's own: loopback and one more address.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
  // Brings loopback up in the new namespace and adds an address outside the local ranges, so a
  // client can bind to it.
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 198.51.100.7/32 dev lo"), 0);
  // Cleared so that only this test's refusal lines are counted.
  test::capture_log().clear();
  start();
  for (int i = 0; i < 2000; ++i) {
    Client outside(port_, "198.51.100.7");
    ASSERT_TRUE(outside.closed_by_server()) << i;
  }
  // Connections are taken in turn: once this one is answered, every refusal before it is done.
  Client local(port_);
  EXPECT_EQ(local.exchange(std::string(kHealth)).result(), http::status::ok);
  std::vector<std::string> refused;
  for (auto& line : test::capture_log().take(core::log::targets::lan))
    if (line.find("refused") != std::string::npos) refused.push_back(line);
  // One warning for 2000 refusals: refusals from one address are logged once.
  EXPECT_EQ(refused, std::vector<std::string>{"WARN LAN connection from 198.51.100.7 refused: not a local network address"})
      << refused.size() << " lines";
}

TEST_F(LanServerTest, PortHeldByAnotherListenerIsABindError) {
  asio::io_context io;
  // Holds LAN_PORT on every address, so a server started with default options cannot bind.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("0.0.0.0"), LAN_PORT));
  LanState state;
  state.db = store_.db();
  try {
    start_lan_server(*runtime_, state);
    FAIL() << "bound a held port";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "Address already in use");
  }
}

}  // namespace
}  // namespace mirvak::lan
