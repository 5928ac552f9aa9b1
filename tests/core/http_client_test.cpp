/*
 * Exercises HttpClient against FakeHttpServer, a local server whose handler returns raw reply
 * bytes, optional bytes sent before a delay, the delay itself and a close flag, so each test
 * controls exactly what arrives on the wire and when. The fixture turns proxies off before each
 * test. Each test checks what the server received (method, target, headers in order, body,
 * connection number) and what send returns or throws; errors are compared by the start of their
 * chain text. The later tests run async_send inside a Runtime to check that it frees the worker
 * while waiting, resumes on that worker and aborts when the runtime stops.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "support/fake_http_server.hpp"

namespace mirvak::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Received = test::ReceivedRequest;

using Reply = test::RawReply;

// Builds a minimal 200 reply whose Content-Length is the body's byte count; for example,
// ok("body") gives Content-Length: 4.
std::string ok(std::string_view body = "ok") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Answers whatever the test's handler says, byte for byte.
using TestServer = test::FakeHttpServer;
using test::closed_port;

// Runs f and returns the chain text of the Error it throws, or "(no error)" if it returns
// normally. Any other exception type propagates and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "(no error)";
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { test::bypass_proxies(); }
  // A 2s whole-request time-out, far longer than any reply here that is meant to succeed.
  static HttpClientOptions quick() { return HttpClientOptions{.timeout = 2000ms}; }
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReadsTheResponse) {
  TestServer server([](const Received&) {
    return Reply{
        "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Reply: a\r\nX-Reply: b\r\n\r\nhello"};
  });
  HttpClient client(HttpClientOptions{.timeout = 2000ms, .user_agent = "Mirvak POS Desktop/0.1.0"});
  HttpRequest request("POST", server.url("/api/orders?x=1"));
  // A repeated name and an empty value must both reach the server unchanged.
  request.headers = {{"X-Idempotency-Key", "k1"},
                     {"X-Mirvak-Source", "desktop-sync"},
                     {"Content-Type", "application/json"},
                     {"X-Idempotency-Key", "k2"},
                     {"X-Empty", ""}};
  request.body = R"({"a":1})";
  const HttpResponse response = client.send(request);

  ASSERT_EQ(server.requests().size(), 1u);
  const Received r = server.requests().front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/orders?x=1");
  EXPECT_EQ(r.body, R"({"a":1})");
  // The client adds a Content-Length for the 7-byte body and sends no Expect header.
  EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{"7"});
  EXPECT_EQ(r.values("User-Agent"), std::vector<std::string>{"Mirvak POS Desktop/0.1.0"});
  EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(r.values("Expect").empty());
  // Added headers arrive in their order, repeats included.
  HttpHeaders ours;
  const std::set<std::string> names{"X-Idempotency-Key", "X-Mirvak-Source", "Content-Type",
                                    "X-Empty"};
  // Keeps only the names the request set, so the headers the client adds itself don't disturb the
  // order comparison.
  for (const auto& h : r.headers)
    if (names.contains(h.name)) ours.push_back(h);
  EXPECT_EQ(ours, request.headers);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, "hello");
  EXPECT_TRUE(response.is_success());
  // header() matches names without regard to case and returns the first of repeated values, while
  // headers keeps both X-Reply lines in order.
  EXPECT_EQ(response.header("x-reply"), "a");
  EXPECT_EQ(response.header("content-LENGTH"), "5");
  EXPECT_FALSE(response.header("X-Missing").has_value());
  const HttpHeaders expected{{"Content-Length", "5"}, {"X-Reply", "a"}, {"X-Reply", "b"}};
  EXPECT_EQ(response.headers, expected);
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::string> content_length;  // as received
  };
  // POST and PATCH announce an empty body as Content-Length 0. GET, DELETE and OPTIONS send no
  // length unless they carry a body, as the second DELETE case does.
  const std::vector<Case> cases = {
      {"GET", "", {}},    {"POST", "", {"0"}},      {"PUT", "{}", {"2"}}, {"PATCH", "", {"0"}},
      {"DELETE", "", {}}, {"DELETE", "[1]", {"3"}}, {"OPTIONS", "", {}},
  };
  TestServer server([](const Received&) { return Reply{ok("body")}; });
  HttpClient client(quick());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    const HttpResponse response = client.send(HttpRequest(c.method, server.url("/m"), {}, c.body));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "body");
    // back() is the request just sent, because each send finishes before the next one starts.
    const Received r = server.requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.values("Content-Length"), c.content_length);
    EXPECT_TRUE(r.values("Content-Type").empty());  // no form type slipped in
  }
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(HttpClientTest, HeadReadsNoBody) {
  // The reply promises 10 body bytes but sends none. For HEAD the client must not wait for them,
  // or the call would hang until the time-out.
  TestServer server(
      [](const Received&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}; });
  HttpClient client(quick());
  const HttpResponse response = client.send(HttpRequest("HEAD", server.url("/h")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length"), "10");
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(HttpClientTest, NoUserAgentUnlessConfigured) {
  TestServer server([](const Received&) { return Reply{ok()}; });
  HttpClient client(quick());
  client.send(HttpRequest("GET", server.url("/")));
  EXPECT_TRUE(server.requests().at(0).values("User-Agent").empty());
}

TEST_F(HttpClientTest, StatusAndReasonAsSent) {
  struct Case {
    std::string head;
    int status;
    std::string reason;
  };
  // The reason is whatever follows the status code, and it may be empty. HTTP/1.0 status lines are
  // accepted too.
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
      {"HTTP/1.1 503 Try Again Later\r\n", 503, "Try Again Later"},
      {"HTTP/1.1 299 \r\n", 299, ""},
      {"HTTP/1.1 201\r\n", 201, ""},
      {"HTTP/1.0 500 Internal Server Error\r\n", 500, "Internal Server Error"},
      // An interim answer first: only the final head counts.
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 202 Accepted\r\n", 202, "Accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    TestServer server([&](const Received&) {
      // Each case gets its own server, which closes the connection after the 3-byte body.
      return Reply{c.head + "Content-Length: 3\r\nConnection: close\r\n\r\nabc", {}, 0ms, true};
    });
    HttpClient client(quick());
    const HttpResponse response = client.send(HttpRequest("GET", server.url("/s")));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(response.body, "abc");
    EXPECT_FALSE(response.header("X-Interim").has_value());
    EXPECT_EQ(response.header("Connection"), "close");
  }
}

TEST_F(HttpClientTest, WholeRequestTimeOutCoversHeadAndBody) {
  // One server stalls before the head, the other in the middle of the body.
  TestServer before_head([](const Received&) { return Reply{ok(), {}, 3000ms}; });
  // Sends the head and three of the seven body bytes, then waits 3s before sending the rest.
  TestServer mid_body([](const Received&) {
    return Reply{"rest", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbod", 3000ms};
  });
  HttpClient client(HttpClientOptions{.timeout = 300ms});
  for (const TestServer* server : {&before_head, &mid_body}) {
    const auto t0 = Clock::now();
    const std::string error =
        error_of([&] { client.send(HttpRequest("GET", server->url("/slow"))); });
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(error.starts_with("operation timed out: ")) << error;
    // Bounds of 250ms to 1500ms show that the 300ms time-out fired during the stall rather than
    // after the 3s wait.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
  }
}

// With read_body false, send returns as soon as the head is parsed, so the 3s stall inside the
// body never counts; 800ms is well short of that stall.
TEST_F(HttpClientTest, HeadOnlyRequestEndsOnceTheHeadIsIn) {
  TestServer server([](const Received&) {
    return Reply{"rest", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nbod", 3000ms};
  });
  HttpClient client(HttpClientOptions{.timeout = 1000ms});
  const auto t0 = Clock::now();
  HttpRequest request("GET", server.url("/api/health"));
  request.read_body = false;
  const HttpResponse response = client.send(request);
  EXPECT_LT(Clock::now() - t0, 800ms);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.reason, "Not Found");
  EXPECT_EQ(response.header("Content-Length"), "7");
  EXPECT_EQ(response.body, "");
  // The client is still fine for a normal request afterwards.
  TestServer other([](const Received&) { return Reply{ok("fine")}; });
  EXPECT_EQ(client.send(HttpRequest("GET", other.url("/"))).body, "fine");
}

// A 10-byte body stops after 3 bytes in two ways: cut closes the connection and stalled waits past
// the 300ms time-out. By default send throws. With keep_head_on_body_failure it returns the status
// and headers, an empty body and the error text in body_failure.
TEST_F(HttpClientTest, ABodyThatFailsAfterTheHeadKeepsTheHeadWhenAsked) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Reply: a\r\n\r\n";
  TestServer cut([&](const Received&) { return Reply{head + "abc", {}, 0ms, true}; });
  TestServer stalled([&](const Received&) { return Reply{"rest", head + "abc", 3000ms}; });
  // Closes without writing a single byte.
  TestServer no_head([](const Received&) { return Reply{"", {}, 0ms, true}; });
  HttpClient client(HttpClientOptions{.timeout = 300ms});
  struct Case {
    const TestServer* server;
    std::string failure;  // the beginning of the error text
  } cases[] = {{&cut, "request failed: "}, {&stalled, "operation timed out: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    HttpRequest request("POST", c.server->url("/w"), {}, "{}");
    EXPECT_TRUE(error_of([&] { client.send(request); }).starts_with(c.failure));
    request.keep_head_on_body_failure = true;
    const HttpResponse response = client.send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("X-Reply"), "a");
    EXPECT_EQ(response.body, "");
    ASSERT_TRUE(response.body_failure.has_value());
    EXPECT_TRUE(response.body_failure->starts_with(c.failure)) << *response.body_failure;
  }
  // Without a head there is nothing to keep.
  HttpRequest request("GET", no_head.url("/"));
  request.keep_head_on_body_failure = true;
  EXPECT_TRUE(error_of([&] { client.send(request); }).starts_with("request failed: "));
  // A whole body is no failure.
  TestServer whole([](const Received&) { return Reply{ok("fine")}; });
  request.url = whole.url("/");
  const HttpResponse response = client.send(request);
  EXPECT_EQ(response.body, "fine");
  EXPECT_EQ(response.body_failure, std::nullopt);
}

// Redirects are followed only for 307 and 308, only when Location resolves to the same scheme,
// host and port, and only up to same_origin_redirects hops. Every hop repeats the POST with its
// body and headers. In any other case the redirect reply itself is returned.
TEST_F(HttpClientTest, FollowsOnlySameOrigin307And308KeepingMethodBodyAndHeaders) {
  auto redirect = [](int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http_reason_phrase(status)) +
           "\r\nLocation: " + location + "\r\nContent-Length: 5\r\n\r\nmoved";
  };
  TestServer elsewhere([](const Received&) { return Reply{ok("elsewhere")}; });
  const std::string other_port = elsewhere.url("/x");
  // The handler needs the server's own port to build absolute Locations, but that port exists only
  // after construction. It is read through this pointer, which is set before any request is sent.
  TestServer* self = nullptr;
  TestServer server([&](const Received& r) {
    const std::string port = std::to_string(self->port());
    if (r.target == "/307") return Reply{redirect(307, "/done?via=307")};
    if (r.target == "/308") return Reply{redirect(308, "http://127.0.0.1:" + port + "/done?via=308")};
    // The relative Location "done" resolves against /308-relative to /done.
    if (r.target == "/308-relative") return Reply{redirect(308, "done")};
    if (r.target == "/301") return Reply{redirect(301, "/done")};
    if (r.target == "/302") return Reply{redirect(302, "/done")};
    if (r.target == "/303") return Reply{redirect(303, "/done")};
    if (r.target == "/other-host") return Reply{redirect(307, "http://localhost:" + port + "/done")};
    if (r.target == "/other-port") return Reply{redirect(307, other_port)};
    if (r.target == "/other-scheme") return Reply{redirect(308, "https://127.0.0.1:" + port + "/done")};
    if (r.target == "/no-location")
      return Reply{"HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\n\r\n"};
    if (r.target.starts_with("/hop")) {
      const int n = std::stoi(r.target.substr(4));
      return Reply{redirect(308, "/hop" + std::to_string(n + 1))};
    }
    return Reply{ok("done " + r.target)};
  });
  self = &server;
  HttpClient client(quick());
  struct Case {
    std::string path;
    int hops;  // allowed
    std::vector<std::string> targets;
    int status;
  };
  // Worked hop counts: from /hop0 with 5 allowed, the client sends hop0 and follows five redirects
  // to hop5, then returns hop5's 308 unfollowed. With 0 allowed, /307 is returned as is.
  const std::vector<Case> cases = {
      {"/307", 5, {"/307", "/done?via=307"}, 200},
      {"/308", 5, {"/308", "/done?via=308"}, 200},
      {"/308-relative", 5, {"/308-relative", "/done"}, 200},
      {"/307", 0, {"/307"}, 307},
      {"/301", 5, {"/301"}, 301},
      {"/302", 5, {"/302"}, 302},
      {"/303", 5, {"/303"}, 303},
      {"/other-host", 5, {"/other-host"}, 307},
      {"/other-port", 5, {"/other-port"}, 307},
      {"/other-scheme", 5, {"/other-scheme"}, 308},
      {"/no-location", 5, {"/no-location"}, 307},
      {"/hop0", 5, {"/hop0", "/hop1", "/hop2", "/hop3", "/hop4", "/hop5"}, 308},
      {"/hop1", 4, {"/hop1", "/hop2", "/hop3", "/hop4", "/hop5"}, 308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " hops " + std::to_string(c.hops));
    const std::size_t before = server.requests().size();
    HttpRequest request("POST", server.url(c.path), {{"X-Idempotency-Key", "k1"}}, R"({"a":1})");
    request.same_origin_redirects = c.hops;
    const HttpResponse response = client.send(request);
    EXPECT_EQ(response.status, c.status);
    const auto requests = server.requests();
    // One server serves every case, so only the requests added by this case are counted.
    ASSERT_EQ(requests.size(), before + c.targets.size());
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      const Received& r = requests[before + i];
      EXPECT_EQ(r.target, c.targets[i]);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, R"({"a":1})");
      EXPECT_EQ(r.values("X-Idempotency-Key"), std::vector<std::string>{"k1"});
    }
    // The final answer alone is the response.
    if (c.status == 200) EXPECT_EQ(response.body, "done " + c.targets.back());
    else EXPECT_EQ(response.body, c.path == "/no-location" ? "" : "moved");
  }
  // The other-port redirect must never reach the second server.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HttpClientTest, OneTimeOutCoversEveryRedirectHop) {
  // Each hop alone fits in the time-out; the two together do not.
  TestServer server([](const Received& r) {
    if (r.target == "/first")
      return Reply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n",
                   {}, 600ms};
    return Reply{ok(), {}, 600ms};
  });
  // Each 600ms hop fits in the 1000ms budget, but the two together do not, so the time-out fires
  // during the second hop, after the server has seen both requests.
  HttpClient client(HttpClientOptions{.timeout = 1000ms});
  HttpRequest request("PUT", server.url("/first"), {}, "{}");
  request.same_origin_redirects = 5;
  const auto t0 = Clock::now();
  const std::string error = error_of([&] { client.send(request); });
  EXPECT_TRUE(error.starts_with("operation timed out: ")) << error;
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, ConnectFailureIsNotATimeOut) {
  // A refused connection fails at once with "connection failed" and is not reported as a time-out.
  // The 1s bound shows the client did not sit out connect_timeout.
  HttpClient client(HttpClientOptions{.timeout = 2000ms, .connect_timeout = 1000ms});
  const auto t0 = Clock::now();
  const std::string error = error_of([&] {
    client.send(HttpRequest("GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  });
  EXPECT_LT(Clock::now() - t0, 1000ms);
  EXPECT_TRUE(error.starts_with("connection failed: ")) << error;
  EXPECT_EQ(error.find("timed out"), std::string::npos) << error;
}

// Every case is rejected during validation, so the server counts no connection at all. Header
// values containing CR, LF or NUL are refused, so a value can never add header lines of its own.
TEST_F(HttpClientTest, InvalidRequestsFailBeforeAnythingIsSent) {
  TestServer server([](const Received&) { return Reply{ok()}; });
  const std::string base = server.url("/x");
  struct Case {
    HttpRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"GET", base, {{"X Bad", "1"}}}, "invalid header name"},
      {{"GET", base, {{"", "1"}}}, "invalid header name"},
      {{"POST", base, {{"X-Idempotency-Key", "a\r\nX-Injected: 1"}}},
       "invalid header value for X-Idempotency-Key"},
      {{"GET", base, {{"X-Key", std::string("a\0b", 3)}}}, "invalid header value for X-Key"},
      {{"GE T", base}, "invalid request method"},
      {{"", base}, "invalid request method"},
      {{"GET", ""}, "invalid url: relative URL without a base"},
      {{"POST", "/api/orders"}, "invalid url: relative URL without a base"},
      {{"GET", base + "/a b"}, "invalid url: Bad path"},
      {{"GET", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"},
       "invalid url: unsupported scheme ftp"},
      {{"GET", "file:///etc/passwd"}, "invalid url: unsupported scheme file"},
      {{"HEAD", base, {}, "x"}, "invalid request: a HEAD request carries no body"},
  };
  HttpClient client(quick());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { client.send(c.request); }), c.error);
  }
  EXPECT_EQ(server.connections(), 0);
}

// Options are checked when the client is built. The time-out and the connect time-out must be
// positive, the idle age zero or more, and the user agent a valid header value.
TEST_F(HttpClientTest, BadOptionsFailToBuild) {
  EXPECT_EQ(error_of([] { HttpClient c(HttpClientOptions{.timeout = 0ms}); }),
            "invalid http client options: the time-out must be positive");
  EXPECT_EQ(
      error_of([] { HttpClient c(HttpClientOptions{.timeout = 1s, .connect_timeout = -1ms}); }),
      "invalid http client options: the connect time-out must be positive");
  EXPECT_EQ(
      error_of([] { HttpClient c(HttpClientOptions{.timeout = 1s, .pool_idle_timeout = -1s}); }),
      "invalid http client options: the idle age must not be negative");
  EXPECT_EQ(error_of([] { HttpClient c(HttpClientOptions{.timeout = 1s, .user_agent = "a\nb"}); }),
            "invalid http client options: the user agent is not a valid header value");
  HttpClient kept(
      HttpClientOptions{.timeout = 1s, .user_agent = "mirvak-pos-desktop/connectivity-probe"});
  EXPECT_EQ(kept.options().user_agent, "mirvak-pos-desktop/connectivity-probe");
}

// kept uses the default idle age and reuses its one connection even after 1.1s idle. aged has an
// idle age of zero, so its second request opens a new connection.
TEST_F(HttpClientTest, ReusesConnectionsUntilTheyAreIdleTooLong) {
  TestServer kept_server([](const Received&) { return Reply{ok()}; });
  TestServer aged_server([](const Received&) { return Reply{ok()}; });
  HttpClient kept(quick());
  HttpClient aged(HttpClientOptions{.timeout = 2000ms, .pool_idle_timeout = 0s});

  kept.send(HttpRequest("GET", kept_server.url("/1")));
  kept.send(HttpRequest("GET", kept_server.url("/2")));
  aged.send(HttpRequest("GET", aged_server.url("/1")));
  EXPECT_EQ(kept_server.connections(), 1);  // back to back: one connection

  std::this_thread::sleep_for(1100ms);  // idle for more than a whole second
  kept.send(HttpRequest("GET", kept_server.url("/3")));
  aged.send(HttpRequest("GET", aged_server.url("/2")));
  EXPECT_EQ(kept_server.connections(), 1);
  EXPECT_EQ(aged_server.connections(), 2);
  const auto requests = kept_server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // connection is the server's number for the connection a request arrived on; all three requests
  // share connection 1.
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1);
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  // 6 threads each send 5 requests to a server that replies after 5ms. All 30 replies must echo
  // their own target, and at most six connections may be opened.
  TestServer server([](const Received& r) { return Reply{ok(r.target), {}, 5ms}; });
  HttpClient client(quick());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        try {
          // Errors are swallowed so that a failure shows up as a shortfall in good rather than as
          // an uncaught exception on a thread.
          if (client.send(HttpRequest("GET", server.url(target))).body == target) ++good;
        } catch (const Error&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
  EXPECT_EQ(server.requests().size(), 30u);
  EXPECT_LE(server.connections(), 6);  // each thread's handle keeps its connection
}

// With one worker thread, the other task's 20ms sleep can finish before the 300ms reply only if
// async_send frees the worker while it waits. The coroutine must then continue on that same
// worker.
TEST_F(HttpClientTest, AwaitableFormRunsOffTheWorkerAndResumesOnIt) {
  TestServer server([](const Received&) { return Reply{ok("late"), {}, 300ms}; });
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  HttpClient client(quick());
  struct Seen {
    int status = 0;
    std::string body;
    bool other_done_first = false;
    bool resumed_on_worker = false;
  };
  std::atomic<bool> other_done{false};
  std::promise<Seen> result;
  auto f = result.get_future();
  rt.spawn("http",
           [](Runtime& rt, HttpClient client, std::string url, std::atomic<bool>& other_done,
              std::promise<Seen>& result) -> asio::awaitable<void> {
             Seen seen;
             // Braced, as callers write it (see HttpRequest on why it is no aggregate).
             const HttpResponse response = co_await client.async_send({"GET", url});
             seen.status = response.status;
             seen.body = response.body;
             seen.other_done_first = other_done.load();
             seen.resumed_on_worker = rt.running_in_this_thread();
             result.set_value(seen);
           }(rt, client, server.url("/a"), other_done, result));
  // With one worker, this only runs while the transfer waits elsewhere.
  rt.spawn("other", [](std::atomic<bool>& done) -> asio::awaitable<void> {
    co_await sleep_for(20ms);
    done = true;
  }(other_done));
  // The 3s bound makes a stuck task fail the test instead of hanging it.
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  const Seen seen = f.get();
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, "late");
  EXPECT_TRUE(seen.other_done_first);
  EXPECT_TRUE(seen.resumed_on_worker);
}

// async_send reports a refused connection through the same Error chain text as send.
TEST_F(HttpClientTest, AwaitableFormThrowsTheClientsError) {
  Runtime rt;
  std::promise<std::string> result;
  auto f = result.get_future();
  rt.spawn("http", [](std::string url, std::promise<std::string>& result) -> asio::awaitable<void> {
    // Built inside the task, as the background tasks do.
    HttpClient client(HttpClientOptions{.timeout = 2000ms, .user_agent = "t/1"});
    try {
      HttpRequest request("POST", url, {{"X-A", "1"}}, "{}");
      co_await client.async_send(request);
      result.set_value("(no error)");
    } catch (const Error& e) {
      result.set_value(e.chain_text());
    }
  }("http://127.0.0.1:" + std::to_string(closed_port()) + "/", result));
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  const std::string error = f.get();
  EXPECT_TRUE(error.starts_with("connection failed: ")) << error;
}

// Runtime::stop must cancel an async_send in flight. The coroutine sees operation_aborted long
// before the 5s reply or the 10s time-out, stop returns within 2s, and no task remains.
TEST_F(HttpClientTest, StopAbortsAnAwaitedTransfer) {
  TestServer server([](const Received&) { return Reply{ok(), {}, 5000ms}; });
  Runtime rt;
  HttpClient client(HttpClientOptions{.timeout = 10000ms});
  std::atomic<bool> aborted{false};
  rt.spawn(
      "http",
      [](HttpClient client, std::string url, std::atomic<bool>& aborted) -> asio::awaitable<void> {
        try {
          co_await client.async_send(HttpRequest("GET", url));
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
          // The error is rethrown so the task ends through the abort instead of returning
          // normally.
          throw;
        }
      }(client, server.url("/stall"), aborted));
  // Wait until the request is at the server, then stop.
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto t0 = Clock::now();
  rt.stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(aborted.load());
  EXPECT_EQ(rt.task_count(), 0u);
}

// Only standard reason phrases are known; any other code, such as 299 or 0, gives an empty string.
TEST(HttpReasonPhrase, StandardPhrasesOnly) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http_reason_phrase(200), "OK");
  EXPECT_EQ(http_reason_phrase(299), "");
  EXPECT_EQ(http_reason_phrase(0), "");
}

}  // namespace
}  // namespace mirvak::core
