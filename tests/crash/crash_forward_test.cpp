#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/time.hpp"
#include "crash/crash_forward.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace mirvak::crash::test {
namespace {

using mirvak::test::capture_log;

using mirvak::test::FakeHttpServer;
using mirvak::test::RawReply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

RawReply status_reply(int status, const char* reason) {
  return RawReply{fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n\r\n", status, reason)};
}

CrashEntry sample(std::string message = "boom") {
  CrashEntry e;
  e.kind = "renderer_error";
  e.message = std::move(message);
  e.source = "app.js:1:2";
  e.occurred_at = core::from_utc(2025, 3, 1, 14, 5, 9, 987'000'000);
  e.app_version = "1.0.0";
  e.platform = "linux";
  e.arch = "x86_64";
  e.device_id = "device-1";
  e.repeated = 1;
  return e;
}

// The member names of a JSON object text in the order the text has them.
std::vector<std::string> keys_as_sent(const std::string& body) {
  std::vector<std::string> out;
  const auto parsed = nlohmann::ordered_json::parse(body);
  for (const auto& [k, v] : parsed.items()) out.push_back(k);
  return out;
}

std::vector<std::string> crashlog_lines() { return capture_log().take(core::log::targets::crashlog); }

TEST(SentryDsn, Cases) {
  const auto t = sentry_target("https://K@sentry.example/42");
  EXPECT_EQ(t.store_url, "https://sentry.example/api/42/store/");
  EXPECT_EQ(t.public_key, "K");
  EXPECT_EQ(sentry_target("https://K:secret@sentry.example//7").public_key, "K");
  EXPECT_EQ(sentry_target("https://K:secret@sentry.example//7").store_url, "https://sentry.example/api/7/store/");
  const struct {
    const char* dsn;
    const char* error;
  } failures[] = {
      {"https://sentry.example/42", "DSN missing key or project"},
      {"https://K@sentry.example/", "DSN missing key or project"},
      {"https://K@sentry.example", "DSN missing key or project"},
      {"mailto:someone", "DSN missing host"},
  };
  for (const auto& f : failures) {
    try {
      sentry_target(f.dsn);
      ADD_FAILURE() << f.dsn;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.chain_text(), f.error) << f.dsn;
    }
  }
  try {
    sentry_target("not a url");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "bad DSN");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_FALSE(e.chain()[1].empty());
  }
}

TEST(CrashBodies, SentryEvent) {
  const auto a = sentry_event(sample());
  const auto b = sentry_event(sample());
  EXPECT_TRUE(std::regex_match(a["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a["event_id"], b["event_id"]);
  EXPECT_TRUE(a["timestamp"].is_number_integer());
  EXPECT_EQ(a["timestamp"], 1740837909);  // 2025-03-01T14:05:09Z, fraction dropped
  EXPECT_EQ(a["exception"].dump(),
            R"({"values":[{"stacktrace":{"frames":[]},"type":"renderer_error","value":"boom"}]})");
  EXPECT_EQ(a["extra"].dump(), R"({"device_id":"device-1","repeated":1,"source":"app.js:1:2","stack":null})");
  EXPECT_EQ(a["tags"].dump(), R"({"arch":"x86_64","platform":"linux"})");
  EXPECT_EQ(a["release"], "1.0.0");
  EXPECT_EQ(a["level"], "error");
  EXPECT_EQ(a["logger"], "mirvak-pos-desktop");
  EXPECT_EQ(a["platform"], "other");
}

using Forwarding = mirvak::test::CommandFixture;

TEST_F(Forwarding, AWrittenEntryGoesToBothTargetsOnce) {
  mirvak::test::bypass_proxies();
  FakeHttpServer sentry([](const auto&) { return status_reply(200, "OK"); });
  FakeHttpServer ingest([](const auto&) { return status_reply(200, "OK"); });
  home.set("MIRVAK_SENTRY_DSN", "http://PUBKEY:pw@127.0.0.1:" + std::to_string(sentry.port()) + "/42");
  home.set("MIRVAK_CRASH_URL", ingest.url("/v1/crashes?x=1"));
  home.set("MIRVAK_CRASH_TOKEN", "secret-token-123");

  auto e = sample();
  e.stack.reset();
  append_crash(e);
  ASSERT_TRUE(sentry.wait_for_requests(1));
  ASSERT_TRUE(ingest.wait_for_requests(1));

  const auto s = sentry.requests().front();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/42/store/");
  EXPECT_THAT(s.values("X-Sentry-Auth"),
              ElementsAre("Sentry sentry_version=7, sentry_key=PUBKEY, sentry_client=mirvak-pos/1.0"));
  EXPECT_THAT(s.values("Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(s.values("User-Agent"), ::testing::IsEmpty());
  EXPECT_THAT(keys_as_sent(s.body), ElementsAre("event_id", "exception", "extra", "level", "logger", "message",
                                                "platform", "release", "tags", "timestamp"));

  const auto i = ingest.requests().front();
  EXPECT_EQ(i.method, "POST");
  EXPECT_EQ(i.target, "/v1/crashes?x=1");
  EXPECT_THAT(i.values("Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(keys_as_sent(i.body),
              ElementsAre("app_version", "arch", "device_id", "device_token", "kind", "message", "occurred_at",
                          "platform", "repeated", "signature", "source", "stack"));
  const auto body = nlohmann::json::parse(i.body);
  EXPECT_TRUE(body["stack"].is_null());
  EXPECT_EQ(body["occurred_at"], "2025-03-01T14:05:09.987+00:00");
  EXPECT_EQ(body["signature"], "renderer_error|app.js:1:2|boom");
  EXPECT_EQ(body["device_token"], "secret-token-123");
  EXPECT_EQ(body["repeated"], 1);

  // A counted repeat is not forwarded; with the ingest switched off only Sentry hears of a new one.
  e.occurred_at += std::chrono::seconds(2);
  EXPECT_EQ(append_crash(e).repeated, 2u);
  home.set("MIRVAK_CRASH_URL", "");
  append_crash(sample("another failure"));
  ASSERT_TRUE(sentry.wait_for_requests(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sentry.count(), 2u);
  EXPECT_EQ(ingest.count(), 1u);
  for (const auto& line : crashlog_lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-token-123")));
}

TEST_F(Forwarding, FailuresAreLoggedAtDebug) {
  mirvak::test::bypass_proxies();
  FakeHttpServer failing([](const auto&) { return status_reply(500, "Internal Server Error"); });
  crashlog_lines();

  forward_crash_ingest(failing.url("/c"), sample());
  EXPECT_THAT(crashlog_lines(), ElementsAre("DEBUG crash ingest forward failed: MIRVAK_CRASH_TOKEN not set — skip crash forward"));
  EXPECT_EQ(failing.count(), 0u);

  home.set("MIRVAK_CRASH_TOKEN", "tok-456");
  forward_crash_ingest(failing.url("/c"), sample());
  EXPECT_THAT(crashlog_lines(),
              ElementsAre("DEBUG crash ingest forward failed: crash ingest returned HTTP 500 Internal Server Error"));

  auto no_device = sample();
  no_device.device_id = "";
  forward_crash_ingest(failing.url("/c"), no_device);
  EXPECT_THAT(crashlog_lines(),
              ElementsAre("DEBUG crash ingest forward failed: crash entry missing device_id — skip crash forward"));

  forward_crash_sentry("http://K@127.0.0.1:" + std::to_string(failing.port()) + "/9", sample());
  EXPECT_THAT(crashlog_lines(), ElementsAre("DEBUG sentry forward failed: sentry status 500 Internal Server Error"));
  forward_crash_sentry("http://127.0.0.1/9", sample());
  EXPECT_THAT(crashlog_lines(), ElementsAre("DEBUG sentry forward failed: DSN missing key or project"));
  forward_crash_ingest("not a url", sample());
  EXPECT_THAT(crashlog_lines(), ElementsAre(::testing::StartsWith("DEBUG crash ingest forward failed: crash ingest request failed: ")));
  EXPECT_EQ(failing.count(), 2u);
}

TEST_F(Forwarding, AServerThatDoesNotAnswerTimesOutAfterFiveSeconds) {
  mirvak::test::bypass_proxies();
  home.set("MIRVAK_CRASH_TOKEN", "tok");
  FakeHttpServer slow([](const auto&) {
    auto r = status_reply(200, "OK");
    r.delay = std::chrono::seconds(8);
    return r;
  });
  crashlog_lines();
  const auto start = std::chrono::steady_clock::now();
  forward_crash_ingest(slow.url("/c"), sample());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7500));
  EXPECT_THAT(crashlog_lines(),
              ElementsAre(::testing::StartsWith("DEBUG crash ingest forward failed: crash ingest request failed: "
                                                "operation timed out")));
}

}  // namespace
}  // namespace mirvak::crash::test
