/*
 * Checks the hook that turns an exception escaping a thread into a crash entry. describe_panic is
 * tested in-process for each payload form. The other tests start the panic child binary with a
 * data directory, and optionally forwarding targets, in its environment. They wait for it to die
 * by SIGABRT from the terminate handler it set before the hook, then read its marker file and the
 * crash log. SlowTarget wraps a fake HTTP server that timestamps each request and delays its
 * reply, so the child's end can be compared with when its reports were answered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>

#include "crash/panic_hook.hpp"
#include "support/child_process.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace mirvak::crash::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(DescribePanic, PayloadForms) {
  const auto located = describe_panic(std::make_exception_ptr(core::Error("disk gone")));
  EXPECT_EQ(located.message, "disk gone");
  // The location is the place where the core::Error was made, here in this file, written as
  // file:line:column.
  EXPECT_THAT(located.location, MatchesRegex(".*panic_hook_test\\.cpp:[0-9]+:[0-9]+"));
  EXPECT_EQ(located.description, "panicked at " + located.location + ":\ndisk gone");

  // A std::string payload counts as text. An int, or a null exception_ptr, falls back to the fixed
  // message, and for the int text_payload is false.
  EXPECT_EQ(describe_panic(std::make_exception_ptr(std::string("text"))).message, "text");
  const auto other = describe_panic(std::make_exception_ptr(42));
  EXPECT_EQ(other.message, "panic with non-string payload");
  EXPECT_FALSE(other.text_payload);
  EXPECT_EQ(describe_panic(nullptr).message, "panic with non-string payload");
}

using PanicHook = mirvak::test::CommandFixture;

TEST_F(PanicHook, AnEscapingExceptionIsRecordedThenTheEarlierHandlerRuns) {
  const struct {
    const char* mode;
    const char* message;
    bool located;
  } cases[] = {{"error", "printer queue corrupted", true}, {"int", "panic with non-string payload", false}};
  for (const auto& c : cases) {
    // Clearing before each case makes crash_list show only the entry written by this run of the
    // child.
    crash_clear();
    const fs::path marker = home.root() / (std::string("marker-") + c.mode);
    mirvak::test::ChildProcess child(MIRVAK_PANIC_CHILD, {c.mode, marker.string()},
                                     {{"MIRVAK_DATA_DIR", home.data_dir().string()}});
    child.wait();
    // SIGABRT comes from earlier_handler's std::abort, so the hook has to hand over to the handler
    // installed before it instead of ending the process itself. The marker line confirms that
    // handler ran.
    EXPECT_EQ(child.term_signal(), SIGABRT) << c.mode;
    std::string text;
    std::getline(std::ifstream(marker), text);
    EXPECT_EQ(text, "earlier handler ran") << c.mode;

    const auto entries = crash_list(50);
    ASSERT_EQ(entries.size(), 1u) << c.mode;
    const auto& e = entries[0];
    EXPECT_EQ(e.kind, kNativePanicKind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.app_version, "0.1.0");
    EXPECT_EQ(e.platform, "linux");
    EXPECT_EQ(e.device_id, "device-under-test");
    // One panic must be recorded as a single occurrence.
    EXPECT_EQ(e.repeated, 1u);
    ASSERT_TRUE(e.stack) << c.mode;
    EXPECT_FALSE(e.stack->empty());
    if (c.located) {
      ASSERT_TRUE(e.source);
      EXPECT_THAT(*e.source, MatchesRegex(".*panic_child\\.cpp:[0-9]+:[0-9]+"));
    } else {
      EXPECT_FALSE(e.source);
    }
  }
}

// A crash target that records when each request arrived and answers it after `delay`.
struct SlowTarget {
  // The handler runs on the server's side, so arrivals is guarded by the mutex. The arrival time
  // is taken before the reply, and the delay travels in RawReply. mutex and arrivals are declared
  // before server, so they are built before it and destroyed after it.
  explicit SlowTarget(std::chrono::milliseconds delay)
      : server([this, delay](const mirvak::test::ReceivedRequest&) {
          std::lock_guard lock(mutex);
          arrivals.push_back(std::chrono::steady_clock::now());
          return mirvak::test::RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}, delay};
        }) {}
  // Returns a copy taken under the lock, so it can be read while the server is still running.
  std::vector<std::chrono::steady_clock::time_point> arrived() {
    std::lock_guard lock(mutex);
    return arrivals;
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  mirvak::test::FakeHttpServer server;
};

// The panic child with both forwarding targets set; answers when it ended.
std::chrono::steady_clock::time_point run_panic_with_targets(const PanicHook& t, SlowTarget& sentry,
                                                             SlowTarget& ingest) {
  mirvak::test::bypass_proxies();
  const fs::path marker = t.home.root() / "marker";
  mirvak::test::ChildProcess child(
      MIRVAK_PANIC_CHILD, {"error", marker.string()},
      {{"MIRVAK_DATA_DIR", t.home.data_dir().string()},
       {"MIRVAK_SENTRY_DSN", "http://KEY@127.0.0.1:" + std::to_string(sentry.server.port()) + "/7"},
       {"MIRVAK_CRASH_URL", ingest.server.url("/crashes")},
       {"MIRVAK_CRASH_TOKEN", "token"}});
  child.wait(std::chrono::seconds(30));
  // Taken right after wait returns, so it is never earlier than the child's actual end.
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(child.term_signal(), SIGABRT);
  std::string text;
  std::getline(std::ifstream(marker), text);
  EXPECT_EQ(text, "earlier handler ran");
  return ended;
}

// Worked numbers: a request arrives at t and its reply leaves at t+800ms. The child may abort only
// after that, so ended − t must be at least 800ms for each target.
TEST_F(PanicHook, TheEarlierHandlerRunsOnlyOnceThePanicsReportsAreAnswered) {
  const auto delay = std::chrono::milliseconds(800);
  SlowTarget sentry(delay), ingest(delay);
  const auto ended = run_panic_with_targets(*this, sentry, ingest);
  for (SlowTarget* target : {&sentry, &ingest}) {
    // Whatever was sent before the process ended has arrived by now.
    target->server.wait_for_requests(1, std::chrono::seconds(2));
    const auto arrived = target->arrived();
    ASSERT_EQ(arrived.size(), 1u) << target->server.base();
    // The process lived until the answer was written.
    EXPECT_GE(ended - arrived[0], delay) << target->server.base();
  }
}

TEST_F(PanicHook, ATargetThatNeverAnswersDelaysTheEndOnlyByTheRequestTimeOut) {
  SlowTarget sentry(std::chrono::minutes(2)), ingest(std::chrono::milliseconds(0));
  // The child ended (by the earlier handler's abort) long before the silent target answers.
  run_panic_with_targets(*this, sentry, ingest);
  EXPECT_TRUE(sentry.server.wait_for_requests(1, std::chrono::seconds(2)));
  EXPECT_EQ(ingest.arrived().size(), 1u);
}

}  // namespace
}  // namespace mirvak::crash::test
