/*
 * Tests the functions that turn a stored outbox entry into an HTTP request and turn a response
 * into a push outcome and its failure text. Each test builds an entry with entry(), calls
 * push_request, push_body, is_push_method, push_outcome or the failure formatters directly, and
 * inspects the returned fields. The tests cover header order and filtering, the canonical body,
 * URL joining, which methods are accepted, how statuses are classified, and how failure text is
 * cut. No request goes over the network.
 */
#include "sync/cloud_push.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using H = core::HttpHeader;

// The idempotency key "key-1" is what the first protocol header must carry. The restaurant id
// "restaurant-42" is a marker that the first test checks never reaches any header value or the
// body.
store::OutboxEntry entry(std::string method, std::string path, std::string body_json, std::string headers_json) {
  store::OutboxEntry e;
  e.id = "0b7d5c2e-8d0a-4f4e-9c1e-2f6a8b9c0d1e";
  e.idempotency_key = "key-1";
  e.method = std::move(method);
  e.path = std::move(path);
  e.body_json = std::move(body_json);
  e.headers_json = std::move(headers_json);
  e.restaurant_id = "restaurant-42";
  return e;
}

// The thirteen extras include nine names that are dropped whatever their case (TE, Host, Upgrade,
// Connection, Keep-Alive, Content-Type, Content-Length, Transfer-Encoding, Proxy-Authorization).
// The other four follow the three protocol headers, giving seven in all. Differently cased copies
// of protocol names, such as x-idempotency-key, stay as extras and do not replace the protocol
// values.
TEST(PushRequest, ProtocolHeadersComeFirstThenTheExtrasWithoutTheNineExcludedNames) {
  const std::string extras = R"({"X-Trace-Id":"trace-7","x-idempotency-key":"second-key",)"
                             R"("X-MIRVAK-SOURCE":"second-source","TE":"x","Host":"x","UPGRADE":"x",)"
                             R"("Connection":"x","keep-Alive":"x","content-TYPE":"text/x","Content-Length":"9",)"
                             R"("Transfer-Encoding":"x","proxy-authorization":"x","Accept":"*/*"})";
  const core::HttpRequest r = push_request(entry("PATCH", "/api/orders/7", R"({"n":1})", extras), "https://c.example/");
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.url, "https://c.example/api/orders/7");
  // The stored extras are read as a JSON object, so they follow in the order of their names.
  EXPECT_THAT(r.headers, ElementsAre(H{"X-Idempotency-Key", "key-1"}, H{"X-Mirvak-Source", "desktop-sync"},
                                     H{"Content-Type", "application/json"}, H{"Accept", "*/*"},
                                     H{"X-MIRVAK-SOURCE", "second-source"}, H{"X-Trace-Id", "trace-7"},
                                     H{"x-idempotency-key", "second-key"}));
  // The restaurant id on the entry must not leak into any header value.
  for (const auto& h : r.headers) EXPECT_THAT(h.value, Not(HasSubstr("restaurant-42"))) << h.name;
  EXPECT_THAT(r.body, Not(HasSubstr("restaurant-42")));
  // A push follows up to five same-origin redirects, keeps the response head when reading the body
  // fails, and reads the body.
  EXPECT_EQ(r.same_origin_redirects, 5);
  EXPECT_TRUE(r.keep_head_on_body_failure);
  EXPECT_TRUE(r.read_body);
}

// Any stored text that is not a JSON object whose every value is a string yields only the three
// protocol headers. In the {"X-Ok":"1","X-Num":2} case, one numeric value drops even the valid
// member.
TEST(PushRequest, StoredTextsThatAreNoTextObjectGiveNoExtraHeaders) {
  for (const char* stored : {R"(["X-A"])", R"({"X-Ok":"1","X-Num":2})", R"({"X-Null":null})", "not json", "", "null",
                             R"("X-A")"}) {
    const core::HttpRequest r = push_request(entry("POST", "/a", "{}", stored), "https://c.example");
    EXPECT_EQ(r.headers.size(), 3u) << stored;
  }
  EXPECT_EQ(push_request(entry("POST", "/a", "{}", "{}"), "https://c.example").headers.size(), 3u);
}

// The canonical form sorts keys at every depth, removes whitespace and keeps non-ASCII text
// unescaped. Input that does not parse, is empty, or has trailing content ("1 2") is sent as the
// literal null.
TEST(PushRequest, BodyIsTheCanonicalCompactFormOrNull) {
  struct Case {
    const char* stored;
    const char* sent;
  } cases[] = {
      {R"({"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":"é"}})", R"({"a":{"c":"é","d":[3,{"y":2,"z":1}]},"b":1})"},
      {"  [ 1 , 2 ]  ", "[1,2]"},
      {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},  // byte order of the names
      {"null", "null"},
      {R"("text")", R"("text")"},
      {R"({"broken": )", "null"},
      {"", "null"},
      {"1 2", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(push_body(c.stored), c.sent) << c.stored;
    // push_request must carry exactly the body that push_body gives for the same stored text.
    EXPECT_EQ(push_request(entry("PUT", "/a", c.stored, "{}"), "https://c.example").body, c.sent) << c.stored;
  }
}

TEST(PushRequest, UrlJoinsTheBaseWithoutTrailingSlashesAndSendsSpacesAsPercent20) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://c.example//", "/api/orders", "https://c.example/api/orders"},
      {"https://c.example/v2", "/api/orders", "https://c.example/v2/api/orders"},
      {"https://c.example", "api/orders", "https://c.exampleapi/orders"},
      {"https://c.example/", "/api/a b?q=x y", "https://c.example/api/a%20b?q=x%20y"},
      {"https://c.example/", "/api/%41 x?z=%2F&w=é", "https://c.example/api/%41%20x?z=%2F&w=é"},
      {"", "/api/orders", "/api/orders"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(push_request(entry("POST", c.path, "{}", "{}"), c.base).url, c.url) << c.base << " + " << c.path;
}

// Only exact, case-sensitive matches are accepted, with no trimming of surrounding spaces.
TEST(PushMethod, OnlyTheFourWriteMethodsInCapitals) {
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(is_push_method(m)) << m;
  for (const char* m : {"post", "Put", "GET", "HEAD", "OPTIONS", "", " POST", "POST "})
    EXPECT_FALSE(is_push_method(m)) << m;
}

// Any status from 200 through 299 is a delivery whose text is the whole body, with invalid UTF-8
// replaced by U+FFFD. Every other status fails. For 400, 401, 404 and 409 the text is "status
// reason — body"; the other listed statuses give "status body" with one space.
TEST(PushOutcome, AnyTwoHundredIsADeliveryEveryOtherStatusAFailureWithItsText) {
  struct Case {
    int status;
    std::string body;
    PushResult result;
    std::string text;
  };
  // At 2000 bytes this body is longer than the 500-byte cut applied to failure text, so it shows
  // that delivered text is not shortened.
  const std::string long_body(2000, 'x');
  const std::vector<Case> cases = {
      {200, "ok", PushResult::Delivered, "ok"},
      {201, long_body, PushResult::Delivered, long_body},  // kept whole
      {204, "", PushResult::Delivered, ""},
      {299, "edge", PushResult::Delivered, "edge"},
      {200, "\x80ok", PushResult::Delivered, "\xEF\xBF\xBDok"},
      {100, "early", PushResult::Failed, "100 early"},
      {199, "odd", PushResult::Failed, "199 odd"},
      {300, "many", PushResult::Failed, "300 many"},
      {301, "moved", PushResult::Failed, "301 moved"},
      {304, "", PushResult::Failed, "304 "},
      {307, "again", PushResult::Failed, "307 again"},
      {400, "bad", PushResult::Failed, "400 Bad Request — bad"},
      {401, "", PushResult::Failed, "401 Unauthorized — "},
      {404, "oops", PushResult::Failed, "404 Not Found — oops"},
      {408, "late", PushResult::Failed, "408 late"},
      {409, "dup", PushResult::Failed, "409 Conflict — dup"},
      {429, "slow down", PushResult::Failed, "429 slow down"},
      {499, "odd", PushResult::Failed, "499  — odd"},
      {500, "bad \xfe byte", PushResult::Failed, "500 bad \xEF\xBF\xBD byte"},
      {503, "down", PushResult::Failed, "503 down"},
      {599, "", PushResult::Failed, "599 "},
      {600, "beyond", PushResult::Failed, "600 beyond"},
  };
  for (const auto& c : cases) {
    core::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    const PushOutcome outcome = push_outcome(response);
    EXPECT_EQ(outcome.result, c.result) << c.status;
    EXPECT_EQ(outcome.text, c.text) << c.status;
  }
}

TEST(PushFailureText, EachKindOfFailureHasItsForm) {
  EXPECT_EQ(unsupported_method_failure("GET"), "unsupported method: GET");
  EXPECT_EQ(unsupported_method_failure("post"), "unsupported method: post");
  EXPECT_EQ(network_failure("connection failed: refused"), "network: connection failed: refused");

  // The body is made UTF-8 before it is cut: a bad byte at 499 becomes three bytes, and the cut
  // falls before the whole replacement character.
  const std::string a499(499, 'a');
  // After repair the body is 499 'a' + 3 bytes + 'b' = 503 bytes. A cut at 500 would split the
  // replacement character, so the text keeps the 499 'a' and appends "…". Status 503 has no reason
  // phrase.
  EXPECT_EQ(http_failure_message(503, a499 + "\xff" + "b"), "503 " + a499 + "…");
  // Here 497 'a' plus the 3-byte replacement is exactly 500 bytes, so nothing is cut and no "…" is
  // added.
  EXPECT_EQ(http_failure_message(404, std::string(497, 'a') + "\xff"), "404 Not Found — " + std::string(497, 'a') + "\xEF\xBF\xBD");
  // With 501 bytes, the first 500 are kept and "…" marks the cut.
  EXPECT_EQ(http_failure_message(404, std::string(501, 'a')), "404 Not Found — " + std::string(500, 'a') + "…");
}

}  // namespace
}  // namespace mirvak::sync
