/*
 * Tests the LAN HTTP API of the register. Each test builds a request and passes it to
 * ServerRoad::answer over a LanState that holds a temporary database, a restaurant context, an
 * origin policy admitting two front-end origins, and a callable that gives the LAN address.
 * Status, headers and body of the reply are checked, and the outbox table is read to see which
 * writes were stored. The cases cover queuing of orders, KOTs and payments, body and content-type
 * rejections, routing, menu snapshot reads, health, origin checks on preflights and writes, and
 * absolute-form targets. The local-address rule and RefusalLog's once-a-minute logging are tested
 * on their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/restaurant_context.hpp"
#include "core/uuid.hpp"
#include "lan/http_api.hpp"
#include "lan/peer_rules.hpp"
#include "server_road.hpp"
#include "store/outbox.hpp"
#include "store/snapshot.hpp"
#include "support/temp_store.hpp"

namespace mirvak::lan {
namespace {

constexpr const char* kFront = "https://app.mirvak.example";
constexpr const char* kPos = "https://pos.mirvak.example";

// Requests answered on the server's road, with the writer that stores its submissions.
class HttpApiTest : public ::testing::Test {
 protected:
  // Builds an HTTP/1.1 request (version 11). The content type defaults to application/json and the
  // origin to none, and passing nullopt leaves that header out entirely. prepare_payload sets
  // Content-Length from the body before the request is answered.
  Response call(http::verb method, std::string target, std::string body = {},
                std::optional<std::string> content_type = "application/json",
                std::optional<std::string> origin = std::nullopt) {
    Request req{method, target, 11};
    if (content_type) req.set(http::field::content_type, *content_type);
    if (origin) req.set(http::field::origin, *origin);
    req.body() = std::move(body);
    req.prepare_payload();
    return road.answer(req);
  }

  std::vector<store::OutboxEntry> stored() { return store::outbox_list(state.db, {}); }

  test::TempStore store_;
  LanState state{"0f1e2d3c-4b5a-4697-8877-665544332211", store_.db(), std::make_shared<core::RestaurantContext>(),
                 OriginPolicy({kFront, kPos}), [] { return std::optional<std::string>("192.168.1.20"); }};
  test::ServerRoad road{state};
};

// Parses with ordered_json so keys keep their order in the text. Tests can then check the order of
// the reply's members, not only which members there are.
std::vector<std::string> member_names(const std::string& json_text) {
  std::vector<std::string> names;
  const auto parsed = nlohmann::ordered_json::parse(json_text);
  for (const auto& item : parsed.items()) names.push_back(item.key());
  return names;
}

TEST_F(HttpApiTest, OrderWithKeyIsQueuedAndStoredWithoutTheKey) {
  state.restaurant->set("r-1");
  // The stored body drops idempotency_key and sorts keys at every level. For example,
  // {"zeta":1,"alpha":{"b":2,"a":1}} is stored as {"alpha":{"a":1,"b":2},"zeta":1}.
  const std::string body = R"({"zeta":1,"idempotency_key":"k-1","alpha":{"b":2,"a":1}})";
  Response r = call(http::verb::post, "/orders", body);
  ASSERT_EQ(r.result(), http::status::accepted) << r.body();
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(member_names(r.body()), (std::vector<std::string>{"id", "idempotencyKey", "queued", "queuedAt", "status"}));
  const auto reply = nlohmann::json::parse(r.body());
  EXPECT_EQ(reply["idempotencyKey"], "k-1");
  EXPECT_EQ(reply["queued"], true);
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_TRUE(reply["queuedAt"].get<std::string>().ends_with("+00:00"));

  auto entries = stored();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, reply["id"]);
  EXPECT_EQ(entries[0].method, "POST");
  // The route /orders is stored under the path /api/orders, and restaurant_id is taken from the
  // context as it stands at the time of the call.
  EXPECT_EQ(entries[0].path, "/api/orders");
  EXPECT_EQ(entries[0].restaurant_id, std::optional<std::string>("r-1"));
  EXPECT_EQ(entries[0].headers_json, "{}");
  EXPECT_EQ(entries[0].body_json, R"({"alpha":{"a":1,"b":2},"zeta":1})");

  // Posting the same key again fails on the outbox insert and answers 500 with the database error
  // text. The count stays at 1, so a repeated key never adds a second row.
  Response again = call(http::verb::post, "/orders", body);
  EXPECT_EQ(again.result(), http::status::internal_server_error);
  const auto error = nlohmann::json::parse(again.body());
  EXPECT_TRUE(error["error"].get<std::string>().starts_with("insert into outbox_entries failed: ")) << again.body();
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(HttpApiTest, KotsWithoutKeyAndPaymentsWithEmptyObject) {
  // A missing key and a null key both get a fresh canonical v4 UUID in the reply, and neither
  // leaves a key in the stored body.
  for (const char* body : {R"({"x":1})", R"({"idempotency_key":null,"x":1})"}) {
    Response r = call(http::verb::post, "/kots", body);
    ASSERT_EQ(r.result(), http::status::accepted) << r.body();
    EXPECT_TRUE(core::is_canonical_uuid_v4(nlohmann::json::parse(r.body())["idempotencyKey"].get<std::string>()));
  }
  Response p = call(http::verb::post, "/payments", "{}");
  ASSERT_EQ(p.result(), http::status::accepted);
  auto entries = stored();
  ASSERT_EQ(entries.size(), 3u);
  int payments = 0;
  for (const auto& e : entries) {
    // The restaurant context is never set in this test, so no entry carries a restaurant id.
    EXPECT_EQ(e.restaurant_id, std::nullopt);
    if (e.path == "/api/payments") {
      ++payments;
      EXPECT_EQ(e.body_json, "{}");
    } else {
      EXPECT_EQ(e.path, "/api/kots");
      EXPECT_EQ(e.body_json, R"({"x":1})");
    }
  }
  EXPECT_EQ(payments, 1);
}

TEST_F(HttpApiTest, BodyRejections) {
  struct Case {
    std::string body;
    std::optional<std::string> type;
    http::status status;
    std::string begins;
  };
  // One byte over kBodyLimit is enough to be refused with 413.
  const std::string big(kBodyLimit + 1, ' ');
  // Which status each rejection gets: a wrong key type, a non-object or a repeated key gives 422,
  // unparseable text gives 400, a wrong or missing content type gives 415, and an oversize body
  // gives 413. Every one of these answers is text/plain and stores nothing.
  const Case cases[] = {
      {R"({"idempotency_key":5})", "application/json", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: idempotency_key: invalid type: integer `5`"},
      {"[]", "application/json", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct OrderSubmission"},
      {R"({"idempotency_key":"a","idempotency_key":"b"})", "application/json", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: duplicate field `idempotency_key`"},
      {"nul", "application/json", http::status::bad_request, "Failed to parse the request body as JSON: "},
      {"{}", "text/plain", http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"},
      {"{}", std::nullopt, http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"},
      {"{}", "application/jsonx", http::status::unsupported_media_type, "Expected request"},
      {"{}", "application/+json", http::status::unsupported_media_type, "Expected request"},
      {big, "application/json", http::status::payload_too_large, "Failed to buffer the request body: "},
  };
  for (const auto& c : cases) {
    Response r = call(http::verb::post, "/orders", c.body, c.type);
    EXPECT_EQ(r.result(), c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body().starts_with(c.begins)) << r.body();
  }
  EXPECT_TRUE(stored().empty());

  // The type check accepts a +json subtype, parameters after a semicolon, and any letter case. It
  // still refuses "application/jsonx" and "application/+json" above.
  for (const char* type : {"application/vnd.order+json", "application/json; charset=utf-8", "Application/JSON"}) {
    Response r = call(http::verb::post, "/orders", "{}", std::string(type));
    EXPECT_EQ(r.result(), http::status::accepted) << type;
  }
  // Exactly at the limit is still read.
  std::string padded = "{}" + std::string(kBodyLimit - 2, ' ');
  // padded is 2 + (kBodyLimit − 2) = kBodyLimit bytes, which sits exactly on the boundary.
  EXPECT_EQ(call(http::verb::post, "/orders", padded).result(), http::status::accepted);
}

TEST_F(HttpApiTest, RouterAnswersForPathsAndMethods) {
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string allow;
  };
  // Write routes allow only POST, and read routes allow GET and HEAD. A trailing slash, an extra
  // segment, a change of case or the root gives 404. A query string does not affect matching.
  const Case cases[] = {
      {http::verb::delete_, "/orders", http::status::method_not_allowed, "POST"},
      {http::verb::get, "/kots", http::status::method_not_allowed, "POST"},
      {http::verb::post, "/health", http::status::method_not_allowed, "GET,HEAD"},
      {http::verb::put, "/menu/snapshot/items", http::status::method_not_allowed, "GET,HEAD"},
      {http::verb::get, "/health/", http::status::not_found, ""},
      {http::verb::get, "/menu/snapshot/", http::status::not_found, ""},
      {http::verb::get, "/menu/snapshot/a/b", http::status::not_found, ""},
      {http::verb::get, "/Health", http::status::not_found, ""},
      {http::verb::get, "/", http::status::not_found, ""},
      {http::verb::get, "/health?x=1", http::status::ok, ""},
  };
  for (const auto& c : cases) {
    Response r = call(c.method, c.target, {}, std::nullopt);
    EXPECT_EQ(r.result(), c.status) << c.target;
    if (c.status != http::status::ok) {
      EXPECT_EQ(r.body(), "") << c.target;
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r[http::field::allow], c.allow) << c.target;
    }
    // Every answer, including 404 and 405, carries the same Vary header.
    EXPECT_EQ(r[http::field::vary], "origin, access-control-request-method, access-control-request-headers");
  }
  // %ff decodes to a byte that is not valid UTF-8, and %zz is not a valid escape. Both give 400
  // with an "Invalid URL: " body.
  Response bad = call(http::verb::get, "/menu/snapshot/%ff", {}, std::nullopt);
  EXPECT_EQ(bad.result(), http::status::bad_request);
  EXPECT_TRUE(bad.body().starts_with("Invalid URL: ")) << bad.body();
  EXPECT_TRUE(call(http::verb::get, "/menu/snapshot/%zz", {}, std::nullopt).body().starts_with("Invalid URL: "));
}

TEST_F(HttpApiTest, SnapshotMissingAndPresent) {
  Response missing = call(http::verb::get, "/menu/snapshot/items", {}, std::nullopt);
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(missing.body(), R"({"error":"no snapshot for kind"})");
  // A missing kind gives a JSON 404 with no Cache-Control. A stored one is served with max-age=60.
  EXPECT_EQ(missing.find(http::field::cache_control), missing.end());

  store::menu_snapshot_write(state.db, {"menu items", "r-9", nlohmann::json::parse(R"({"z":[{"b":1,"a":2}],"a":null})"), "e1"});
  // The path segment is percent-decoded, so %20 finds the kind "menu items".
  Response r = call(http::verb::get, "/menu/snapshot/menu%20items", {}, std::nullopt);
  ASSERT_EQ(r.result(), http::status::ok) << r.body();
  EXPECT_EQ(r[http::field::cache_control], "max-age=60");
  EXPECT_EQ(member_names(r.body()), (std::vector<std::string>{"data", "etag", "fetchedAt", "kind", "restaurantId"}));
  const auto reply = nlohmann::json::parse(r.body());
  // data comes back with keys sorted at every level, including in objects inside arrays, and a
  // null member is kept.
  EXPECT_EQ(reply["data"].dump(), R"({"a":null,"z":[{"a":2,"b":1}]})");
  EXPECT_EQ(reply["etag"], "e1");
  EXPECT_EQ(reply["kind"], "menu items");
  EXPECT_EQ(reply["restaurantId"], "r-9");
  EXPECT_TRUE(reply["fetchedAt"].get<std::string>().ends_with("+00:00"));

  Response head = call(http::verb::head, "/menu/snapshot/menu%20items", {}, std::nullopt);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head.body(), "");
  // HEAD sends no body but gives the Content-Length the GET body has.
  EXPECT_EQ(head[http::field::content_length], std::to_string(r.body().size()));
}

TEST_F(HttpApiTest, HealthFollowsTheRestaurantAndTheAddress) {
  Response r = call(http::verb::get, "/health", {}, std::nullopt);
  ASSERT_EQ(r.result(), http::status::ok);
  // Without an Origin header no allow-origin header is added. restaurant_id is null until the
  // context is set.
  EXPECT_EQ(r.body(), R"({"ok":true,"service":"mirvak-pos-desktop","version":"0.1.0","device_id":")" + state.device_id +
                          R"(","restaurant_id":null,"lan_ip":"192.168.1.20"})");
  EXPECT_EQ(r.find(http::field::access_control_allow_origin), r.end());
  state.restaurant->set("r-2");
  // The callable is read again for each request, so replacing it changes the very next reply.
  state.lan_ip = [] { return std::optional<std::string>(); };
  const auto reply = nlohmann::json::parse(call(http::verb::get, "/health", {}, std::nullopt).body());
  EXPECT_EQ(reply["restaurant_id"], "r-2");
  EXPECT_TRUE(reply["lan_ip"].is_null());
}

TEST_F(HttpApiTest, OriginRuleForPreflightAndPost) {
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  // Admitted: the two configured origins, and http or https origins whose host is a loopback,
  // private or link-local IP literal or ends in .local, whatever the case or port. Refused: public
  // hosts, a private IP followed by more labels, a bare "local", other schemes and the literal
  // "null".
  const Case cases[] = {
      {kFront, true},
      {kPos, true},
      {"http://192.168.1.20:8080", true},
      {"http://10.0.0.5", true},
      {"https://[fe80::1]:8443", true},
      {"http://127.0.0.1:3000", true},
      {"http://till.local", true},
      {"http://TILL.LOCAL:81", true},
      {"https://evil.example", false},
      {"http://8.8.8.8", false},
      {"http://192.168.1.20.evil.example", false},
      {"http://local", false},
      {"ftp://192.168.1.20", false},
      {"null", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.origin.value_or("(none)");
    // A preflight always answers 200 with an empty body. Only an admitted origin gets
    // Access-Control-Allow-Origin, and it holds that origin's own value.
    Response pre = call(http::verb::options, "/anything", {}, std::nullopt, c.origin);
    EXPECT_EQ(pre.result(), http::status::ok) << label;
    EXPECT_EQ(pre.body(), "") << label;
    EXPECT_EQ(pre[http::field::vary], "origin, access-control-request-method, access-control-request-headers");
    const bool echoed = pre[http::field::access_control_allow_origin] == c.origin.value_or("");
    EXPECT_EQ(pre.find(http::field::access_control_allow_origin) != pre.end(), c.allowed) << label;
    if (c.allowed) {
      EXPECT_TRUE(echoed) << label;
    }
    // Without an Origin the preflight still names what the routes take.
    const bool allow_headers = c.allowed || !c.origin;
    EXPECT_EQ(pre[http::field::access_control_allow_methods], allow_headers ? "GET,POST,OPTIONS" : "") << label;
    EXPECT_EQ(pre[http::field::access_control_allow_headers], allow_headers ? "*" : "") << label;
    // None of these four headers is sent for any origin.
    for (auto f : {"access-control-allow-credentials", "access-control-max-age", "access-control-expose-headers",
                   "access-control-allow-private-network"})
      EXPECT_EQ(pre.find(f), pre.end()) << label << " " << f;

    // A write is taken without an Origin (no browser) or from an admitted one.
    const std::size_t before = stored().size();
    Response post = call(http::verb::post, "/payments", "{}", "application/json", c.origin);
    const bool taken = c.allowed || !c.origin;
    EXPECT_EQ(post.result(), taken ? http::status::accepted : http::status::forbidden) << label;
    EXPECT_EQ(stored().size(), before + (taken ? 1 : 0)) << label;
    EXPECT_EQ(post[http::field::vary], "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(post.find(http::field::access_control_allow_origin) != post.end(), c.allowed) << label;
    if (c.allowed) {
      EXPECT_EQ(post[http::field::access_control_allow_origin], *c.origin);
    }
    if (!taken) {
      EXPECT_EQ(post[http::field::content_type], "application/json") << label;
      EXPECT_EQ(post.body(), R"({"error":"origin not allowed"})") << label;
    }
  }
}

// A page of another site whose host name is rebound to the register's address: its browser
// sends the page's own Host and Origin, and no preflight.
TEST_F(HttpApiTest, RebindingPageCannotWrite) {
  // Both Host and Origin name the foreign site, as a browser would send them for that page.
  const std::string foreign = "http://attacker.example:4567";
  struct Case {
    http::verb method;
    std::string target;
    std::optional<std::string> type;
    http::status status;
  };
  // Any method other than a read or OPTIONS is refused with 403 when the Origin is foreign, before
  // routing or body checks. This covers DELETE /orders and PUT /payments, which would otherwise be
  // 405, and the text/plain post, which would otherwise be 415.
  const Case cases[] = {
      {http::verb::post, "/payments", "application/json", http::status::forbidden},
      {http::verb::post, "/orders", "application/json", http::status::forbidden},
      {http::verb::post, "/kots", "application/json", http::status::forbidden},
      // A form post needs no preflight either: refused for its origin, not for its type.
      {http::verb::post, "/orders", "text/plain", http::status::forbidden},
      {http::verb::post, "http://attacker.example:4567/orders", "application/json", http::status::forbidden},
      {http::verb::delete_, "/orders", std::nullopt, http::status::forbidden},
      {http::verb::put, "/payments", "application/json", http::status::forbidden},
      // Reads and preflights answer as before, without an allow header.
      {http::verb::get, "/health", std::nullopt, http::status::ok},
      {http::verb::head, "/health", std::nullopt, http::status::ok},
      {http::verb::get, "/menu/snapshot/items", std::nullopt, http::status::not_found},
      {http::verb::options, "/payments", std::nullopt, http::status::ok},
  };
  for (const auto& c : cases) {
    Request req{c.method, c.target, 11};
    req.set(http::field::host, "attacker.example:4567");
    req.set(http::field::origin, foreign);
    if (c.type) req.set(http::field::content_type, *c.type);
    if (c.method == http::verb::post || c.method == http::verb::put) req.body() = R"({"amount":5})";
    req.prepare_payload();
    // Sent straight to road.answer instead of through call, so the Host header can be set.
    Response r = road.answer(req);
    EXPECT_EQ(r.result(), c.status) << c.target << " " << r.body();
    EXPECT_EQ(r.find(http::field::access_control_allow_origin), r.end()) << c.target;
    if (c.status == http::status::forbidden) {
      EXPECT_EQ(r.body(), R"({"error":"origin not allowed"})");
    }
  }
  // None of the refused writes reached the outbox.
  EXPECT_TRUE(stored().empty());

  // The same write from a native peer (no Origin), whatever Host it names, is taken.
  Request native{http::verb::post, "/payments", 11};
  native.set(http::field::host, "attacker.example:4567");
  native.set(http::field::content_type, "application/json");
  native.body() = R"({"amount":5})";
  native.prepare_payload();
  // With no Origin, the same Host and body are taken and stored.
  EXPECT_EQ(road.answer(native).result(), http::status::accepted);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(HttpApiTest, AbsoluteFormTargetsAreRoutedOnTheirPath) {
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string body_begins;
  };
  const std::string health_prefix = R"({"ok":true,"service":"mirvak-pos-desktop")";
  // In absolute form, the scheme matches in any letter case, the host and port are ignored, and
  // the path is routed with its query dropped. No path, a trailing slash, a fragment, userinfo, an
  // empty host, another scheme, a missing scheme or "*" all give 404.
  const Case cases[] = {
      {http::verb::get, "http://lan:4567/health", http::status::ok, health_prefix},
      {http::verb::get, "HTTP://LAN/health?x=1", http::status::ok, health_prefix},
      {http::verb::head, "https://192.168.1.20:4567/health", http::status::ok, ""},
      {http::verb::get, "http://[fe80::1]:4567/menu/snapshot/items", http::status::not_found,
       R"({"error":"no snapshot for kind"})"},
      {http::verb::get, "http://lan/menu/snapshot/%ff", http::status::bad_request, "Invalid URL: "},
      {http::verb::get, "http://lan/orders", http::status::method_not_allowed, ""},
      // What no route takes, or what is not an http URL, stays a 404.
      {http::verb::get, "http://lan:4567", http::status::not_found, ""},
      {http::verb::get, "http://lan:4567/health/", http::status::not_found, ""},
      {http::verb::get, "http://lan/health#top", http::status::not_found, ""},
      {http::verb::get, "http://user@lan/health", http::status::not_found, ""},
      {http::verb::get, "http:///health", http::status::not_found, ""},
      {http::verb::get, "ftp://lan/health", http::status::not_found, ""},
      {http::verb::get, "lan:4567/health", http::status::not_found, ""},
      {http::verb::get, "*", http::status::not_found, ""},
  };
  for (const auto& c : cases) {
    Response r = call(c.method, c.target, {}, std::nullopt);
    EXPECT_EQ(r.result(), c.status) << c.target;
    EXPECT_TRUE(r.body().starts_with(c.body_begins)) << c.target << " " << r.body();
  }

  // A POST in absolute form is stored under the same /api/orders path, with its key taken out of
  // the body.
  Response queued = call(http::verb::post, "http://lan:4567/orders", R"({"idempotency_key":"k-abs","n":1})");
  ASSERT_EQ(queued.result(), http::status::accepted) << queued.body();
  auto entries = stored();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/api/orders");
  EXPECT_EQ(entries[0].idempotency_key, "k-abs");
  EXPECT_EQ(entries[0].body_json, R"({"n":1})");
}

TEST(PeerRules, SourceAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"127.255.0.9", true},    {"10.1.2.3", true},        {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},    {"172.15.0.1", false},     {"192.168.0.1", true},
      {"192.169.0.1", false},   {"100.64.0.1", true},     {"100.127.255.254", true}, {"100.128.0.1", false},
      {"169.254.10.1", true},   {"8.8.8.8", false},       {"0.0.0.0", false},        {"::1", true},
      {"fe80::1", true},        {"fd00::5", true},        {"2001:db8::1", false},    {"::ffff:192.168.1.2", true},
      {"::ffff:1.2.3.4", false}, {"11.0.0.1", false},
  };
  for (const auto& [text, local] : cases)
    EXPECT_EQ(is_local_address(boost::asio::ip::make_address(text)), local) << text;
}

class RefusalLogTest : public ::testing::Test {
 protected:
  RefusalLog make(std::size_t tracked = RefusalLog::kTracked) {
    // The clock callable reads the fixture's now, so tests move time by adding to it, and each
    // written line is collected for take(). tracked sets how many addresses get their own entry.
    return RefusalLog([this] { return now; }, [this](const std::string& line) { lines.push_back(line); }, tracked);
  }
  // The lines written since the last call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  std::vector<std::string> lines;
};

using Lines = std::vector<std::string>;
const auto kOutside = boost::asio::ip::make_address("198.51.100.7");

TEST_F(RefusalLogTest, OneLineAMinutePerAddressWithTheCountBetween) {
  RefusalLog refusals = make();
  const std::string first = "LAN connection from 198.51.100.7 refused: not a local network address";
  // The first refusal writes a line and the other 1999 in the same instant are only counted.
  for (int i = 0; i < 2000; ++i) refusals.refused(kOutside);
  EXPECT_EQ(take(), Lines{first});
  // 59 s is still inside the minute, so this refusal is counted too, which makes 2000.
  now += std::chrono::seconds(59);
  refusals.refused(kOutside);
  EXPECT_EQ(take(), Lines{});
  // Another address has its own minute.
  refusals.refused(boost::asio::ip::make_address("203.0.113.9"));
  EXPECT_EQ(take(), Lines{"LAN connection from 203.0.113.9 refused: not a local network address"});
  now += std::chrono::seconds(1);
  refusals.refused(kOutside);
  // At 60 s the minute is over, and the line carries the 2000 refusals held back since the
  // previous line.
  EXPECT_EQ(take(), Lines{first + " (2000 more since the last line)"});
  // Nothing refused in between: the plain line.
  now += std::chrono::minutes(3);
  refusals.refused(kOutside);
  // After three quiet minutes nothing is pending, so no count is appended.
  EXPECT_EQ(take(), Lines{first});
}

TEST_F(RefusalLogTest, AddressesBeyondTheTableShareALine) {
  RefusalLog refusals = make(2);
  auto address = [](int n) { return boost::asio::ip::make_address("203.0.113." + std::to_string(n)); };
  const auto line = [](int n) {
    return "LAN connection from 203.0.113." + std::to_string(n) + " refused: not a local network address";
  };
  const std::string shared = "LAN connections from untracked outside addresses refused: ";
  refusals.refused(address(1));
  refusals.refused(address(2));
  for (int n = 3; n <= 50; ++n) refusals.refused(address(n));
  refusals.refused(address(1));
  // With room for 2, addresses 1 and 2 get their own lines. Address 3 is the first untracked one
  // and writes the shared line with 1. Addresses 4 to 50 (47 of them) are only counted, and
  // address 1 is still inside its minute, so it writes nothing.
  EXPECT_EQ(take(), (Lines{line(1), line(2), shared + "1 since the last such line"}));

  // A minute on, the tracked addresses make room for new ones; the shared line counts on.
  now += std::chrono::minutes(1);
  refusals.refused(address(3));
  refusals.refused(address(4));
  refusals.refused(address(5));
  refusals.refused(address(6));
  // Addresses 3 and 4 now take the freed places. Address 5 writes the shared line with the 47 held
  // back plus itself, which is 48, and address 6 is only counted.
  EXPECT_EQ(take(), (Lines{line(3), line(4), shared + "48 since the last such line"}));
}

}  // namespace
}  // namespace mirvak::lan
