// A bounded random corpus through the request parser, the request handling on the server's
// road (submissions stored by the outbox writer) and the body acceptance, built with
// AddressSanitizer: mutated requests must give an answer of the API's own, never a crash.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/restaurant_context.hpp"
#include "core/text.hpp"
#include "lan/http_api.hpp"
#include "lan/peer_rules.hpp"
#include "server_road.hpp"
#include "store/outbox.hpp"
#include "support/temp_store.hpp"

namespace mirvak::lan {
namespace {

// Six requests that between them reach several methods, a chunked body, a percent-encoded path
// with a query, HTTP/1.0 and a preflight. None of their Origin values is the one origin the policy
// below lists.
const std::vector<std::string> kSeeds = {
    "POST /orders HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nOrigin: http://till.local\r\n"
    "Content-Length: 47\r\n\r\n{\"idempotency_key\":\"k\",\"a\":[1,2,{\"b\":null}]}",
    "POST /kots HTTP/1.1\r\nContent-Type: application/vnd.x+json; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
    "2\r\n{}\r\n0\r\n\r\n",
    "GET /menu/snapshot/it%20ems?x=1 HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
    "HEAD /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "OPTIONS /x HTTP/1.1\r\nOrigin: null\r\nAccess-Control-Request-Method: POST\r\n\r\n",
    "DELETE /payments HTTP/1.1\r\nContent-Length: 3\r\n\r\n{}}",
};

// Applies one to four random edits at random positions and stops early once the text is empty.
// Every edit leaves a valid string for the next, since erase and substr clamp counts that run past
// the end.
std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 5), byte(0, 255);
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds && !s.empty(); ++i) {
    const std::size_t at = rng() % s.size();
    switch (op(rng)) {
      case 0: s[at] = static_cast<char>(byte(rng)); break;
      case 1: s.insert(at, 1, static_cast<char>(byte(rng))); break;
      case 2: s.erase(at, 1 + rng() % 8); break;
      case 3: s.insert(at, s.substr(at, rng() % 32)); break;
      // Inserts a run of one to four copies of one character. Index 8 is the literal's terminating
      // NUL, so runs of NUL bytes occur too.
      case 4: s.insert(at, std::string(1 + rng() % 4, "%{[\"\\:\r\n"[rng() % 9])); break;
      // Truncates at the chosen position; at position 0 the string empties and the loop ends.
      default: s = s.substr(0, at); break;
    }
  }
  return s;
}

TEST(RequestFuzz, MutatedRequestsGetAnswersOfTheApi) {
  test::TempStore store;
  LanState state{"dev", store.db(), std::make_shared<core::RestaurantContext>(),
                 OriginPolicy({"https://app.mirvak.example"}), [] { return std::optional<std::string>(); }};
  test::ServerRoad road(state);
  const std::set<unsigned> statuses = {200, 202, 400, 403, 404, 405, 413, 415, 422, 500};
  // A fixed seed keeps the corpus, and any failure it prints, the same on every run.
  std::mt19937 rng(20261216);
  int parsed = 0;
  std::int64_t queued = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string raw = mutate(kSeeds[i % kSeeds.size()], rng);
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(raw), ec);
    // Signalling the end of input settles a request that the buffer left unfinished: the parser
    // either completes it or reports an error.
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    // Input the parser refuses or leaves unfinished is skipped, so only complete requests are
    // counted and answered.
    if (ec || !parser.is_done()) continue;
    ++parsed;
    const Response r = road.answer(parser.get());
    EXPECT_TRUE(statuses.count(r.result_int())) << r.result_int() << " for " << raw;
    // Every answer, refused ones included, must carry a Vary header.
    EXPECT_NE(r.find(http::field::vary), r.end());
    queued += r.result_int() == 202;
  }
  EXPECT_GT(parsed, 1000);  // the corpus reaches the handler, not only the parser
  // ... and the writer: every submission answered as queued is a row of its own.
  EXPECT_GT(queued, 50);
  // Only 202 answers add to queued, so the outbox's pending count must equal exactly the rows
  // those answers wrote.
  EXPECT_EQ(store::outbox_stats(state.db).pending, queued);
}

TEST(RequestFuzz, RandomBodiesAndHeaderValues) {
  std::mt19937 rng(7);
  const std::vector<std::string> seeds = {
      R"({"idempotency_key":"x","idempotency_key":null})", R"([{"a":"\u00e9\ud800"}])", R"({"a":1e400,"b":-0})",
      "application/json; charset=\"utf-8\"", "http://[fe80::1%25eth0]:80", "https://till.local.:443"};
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(seeds[i % seeds.size()], rng);
    auto accepted = accept_submission(text);
    if (auto* r = std::get_if<Response>(&accepted)) {
      // A refused body must get one of these two statuses; the text is printed so that a failure
      // can be reproduced.
      EXPECT_TRUE(r->result_int() == 400 || r->result_int() == 422) << text;
    } else {
      EXPECT_TRUE(std::get<OrderSubmission>(accepted).body.is_object());
    }
    (void)is_json_media_type(text);
    (void)OriginPolicy().allows(text);
    // Decoding turns each three-byte %XX into one byte, so a result is never longer than its
    // input.
    if (auto decoded = core::percent_decode(text)) {
      EXPECT_LE(decoded->size(), text.size());
    }
  }
}

}  // namespace
}  // namespace mirvak::lan
