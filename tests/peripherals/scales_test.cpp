// Scale readers on pseudo-terminal pairs made by socat: the test writes what a scale would
// send on one end, the reader reads the other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/log.hpp"
#include "peripherals/scale_lines.hpp"
#include "peripherals/scales.hpp"
#include "support/child_process.hpp"
#include "support/pty_pair.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace mirvak::peripherals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::RecordingSink;
using test::PtyPair;

// Only the id, the port and the pattern are set; every other config member keeps the value
// ScaleStartArgs default-constructs.
ScaleStartArgs args_for(const std::string& id, const std::string& port, std::string regex = std::string(kDefaultWeightRegex)) {
  ScaleStartArgs a;
  a.id = id;
  a.config.port_name = port;
  a.config.weight_regex = std::move(regex);
  return a;
}

// Members are inserted as id, value, unit, raw, the same order the reading event's text uses.
ordered_json reading(const std::string& id, ordered_json value, const std::string& raw, const std::string& unit = "kg") {
  ordered_json j;
  j["id"] = id;
  j["value"] = std::move(value);
  j["unit"] = unit;
  j["raw"] = raw;
  return j;
}

// Descriptors of this process open on the device.
int open_descriptors(const fs::path& device) {
  // Entries whose link cannot be read yield an empty path through the error code, so they never
  // match the device and are not counted.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == device) ++n;
  }
  return n;
}

// Polls every 5 ms; it returns false only when the condition is still false at a check made after
// the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Thread names are read from each task's comm file under /proc; Linux keeps at most 15 bytes
// there, which "mirvak-scale-tw" fills exactly.
std::optional<pid_t> thread_id(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm == name) return std::stoi(e.path().filename().string());
  }
  return std::nullopt;
}

// Whether the thread sits in poll() with no time-out, as /proc shows its system call.
bool waits_without_limit(pid_t tid) {
  // The syscall file gives the call number followed by its arguments in hex; for poll the third
  // argument is the time-out, and −1 appears as all f's.
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
  long number = -1;
  std::string fds, nfds, timeout;
  in >> number >> fds >> nfds >> timeout;
  return number == SYS_poll && timeout == "0xffffffffffffffff";
}

// Each test gets its own pty pair, registry and recording sink; TearDown stops every scale still
// active.
class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ready()); }
  void TearDown() override {
    for (const auto& s : scale_active(registry)) scale_stop(registry, s.id);
    // Let the readers close their ports before socat goes.
    std::this_thread::sleep_for(600ms);
  }
  // The reader is started on the scale end of the pty; the test writes to the other end with
  // pty.send.
  void start(const std::string& id = "main", std::string regex = std::string(kDefaultWeightRegex)) {
    scale_start(registry, sink, args_for(id, pty.scale_port(), std::move(regex)));
  }
  // Only reading events are returned; error events are left out.
  std::vector<ordered_json> readings() const { return sink->events(kScaleReadingEvent); }

  PtyPair pty;
  ScaleRegistry registry;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST(ScaleConfigDecode, DefaultsAndErrors) {
  // The defaults shown are 9600 baud, the default pattern and unit "kg"; the unknown member
  // "extra" is ignored.
  auto a = core::decode_text<ScaleStartArgs>(R"({"id":"main","config":{"port_name":"/dev/ttyUSB0","extra":1}})");
  EXPECT_EQ(a.id, "main");
  EXPECT_EQ(a.config.port_name, "/dev/ttyUSB0");
  EXPECT_EQ(a.config.baud_rate, 9600u);
  EXPECT_EQ(a.config.weight_regex, R"([-+\s]?(\d+\.?\d*))");
  EXPECT_EQ(a.config.unit, "kg");

  // The array form is positional: [id, [port, baud, pattern, unit]].
  auto b = core::decode_text<ScaleStartArgs>(R"j(["s2",["COM3",19200,"(\\d+)","lb"]])j");
  EXPECT_EQ(b.config.baud_rate, 19200u);
  EXPECT_EQ(b.config.weight_regex, R"((\d+))");
  EXPECT_EQ(b.config.unit, "lb");

  const std::pair<const char*, const char*> failures[] = {
      {R"({"id":"a"})", "missing field `config`"},
      {R"({"id":"a","config":{}})", "missing field `port_name`"},
      {R"({"id":"a","config":{"port_name":"x","unit":"kg","unit":"g"}})", "duplicate field `unit`"},
      {R"({"id":"a","config":{"port_name":"x","baud_rate":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","config":{"port_name":"x","baud_rate":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [text, message] : failures) {
    try {
      core::decode_text<ScaleStartArgs>(text);
      ADD_FAILURE() << text << " decoded";
    } catch (const core::DecodeError& e) {
      EXPECT_EQ(e.chain_text(), message) << text;
    }
  }
}

TEST(ScaleLines, SplitsAtLineFeedOnlyAndBoundsThePending) {
  // Trace: "1" and "2.5" stay pending; "\r\nA\nB" releases two lines with their terminators and
  // keeps "B". The next 21 bytes make 22 pending, which is cut to the newest 16,
  // "6789\r0123456789\r"; the LF then adds one byte, so an emitted line can exceed the limit.
  LineBuffer buf(16);
  EXPECT_THAT(buf.feed("1"), ::testing::IsEmpty());
  EXPECT_THAT(buf.feed("2.5"), ::testing::IsEmpty());
  EXPECT_THAT(buf.feed("\r\nA\nB"), ::testing::ElementsAre("12.5\r\n", "A\n"));
  EXPECT_EQ(buf.pending(), 1u);
  // CR never ends a line; the unterminated line keeps its newest bytes only.
  EXPECT_THAT(buf.feed("\r0123456789\r0123456789\r"), ::testing::IsEmpty());
  EXPECT_EQ(buf.pending(), 16u);
  EXPECT_THAT(buf.feed("\n"), ::testing::ElementsAre("6789\r0123456789\r\n"));
  EXPECT_EQ(buf.pending(), 0u);
}

TEST(ScaleLines, CleanAndWeight) {
  // NUL, CR and LF are stripped only at the ends; the leading space and the trailing tab survive.
  // An invalid byte becomes a three-byte replacement sequence.
  EXPECT_EQ(clean_line(std::string("\0\r 12.50 kg\t\r\n", 14)), " 12.50 kg\t");
  EXPECT_EQ(clean_line(std::string("\r\0\r\n", 4)), "");
  EXPECT_EQ(clean_line("\xff" "1\n"), "\xEF\xBF\xBD" "1");

  // Group 1 of the default pattern excludes the sign, so "-0.35 kg" gives 0.35. "W1: 12.5" gives
  // 1.0, because the first match is the digit in "W1".
  const WeightPattern def{std::string(kDefaultWeightRegex)};
  const std::pair<const char*, std::optional<double>> lines[] = {
      {"12.50 kg", 12.5},       {"-0.35 kg", 0.35},   {"ST,GS,+  1.234kg", 1.234},
      {"W1: 12.5", 1.0},        {"   ", std::nullopt}, {"no digits", std::nullopt},
      {"007", 7.0},
  };
  for (const auto& [line, value] : lines) EXPECT_EQ(def.weight(line), value) << line;

  // A missing group and a group that did not take part in the match both give nullopt rather than
  // an error.
  EXPECT_EQ(WeightPattern("kg").weight("12 kg"), std::nullopt);               // no group
  EXPECT_EQ(WeightPattern("(x)?(\\d+)").weight("12"), std::nullopt);          // group 1 unused
  EXPECT_EQ(WeightPattern("w=(\\S+)").weight("w=+1.5e2"), 150.0);
  // \S+ captures the two non-ASCII bytes, which then fail number parsing; in the next line \d
  // skips them and matches "5".
  EXPECT_EQ(WeightPattern("w=(\\S+)").weight("w=\xd9\xa3"), std::nullopt);     // \d is ASCII only
  EXPECT_EQ(WeightPattern("(\\d)").weight("\xd9\xa3" "5"), 5.0);

  // Accepted: a single sign, a missing integer or fraction part, and exponents, with underflow
  // going to 0.0. Refused: infinities, NaN, overflow, empty text, a doubled sign, a comma, leading
  // space and hex.
  const std::pair<const char*, std::optional<double>> numbers[] = {
      {"12.5", 12.5}, {"-3", -3.0},          {"+4", 4.0},           {"1e3", 1000.0},     {".5", 0.5},
      {"12.", 12.0},  {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"NaN", std::nullopt},
      {"1e400", std::nullopt}, {"1e-400", 0.0}, {"", std::nullopt}, {"+-1", std::nullopt},
      {"1,5", std::nullopt},   {" 1", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : numbers) EXPECT_EQ(parse_weight_number(text), value) << text;
}

TEST(ScaleLines, InvalidPatternCarriesTheEngineMessage) {
  try {
    // The constructor throws core::Error whose text is the regex engine's message followed by the
    // pattern.
    WeightPattern p("(\\d+");
    FAIL() << "compiled";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "missing ): (\\d+");
  }
}

// Trace: sending one byte at a time with gaps checks that partial reads are buffered. "5 kg\r6
// kg\r\n" is one line whose weight is 5, taken from the first match. "\r\0\r\n" cleans to empty
// and emits nothing, while "   " emits a null value; the 200 ms wait would catch any seventh
// event.
TEST_F(ScaleTest, ReadingsFromLines) {
  start();
  pty.send("12.50 kg\r\n");
  ASSERT_TRUE(sink->wait_for(1, 3s));
  for (const char* b : {"1", "2", ".", "5"}) {
    pty.send(b);
    std::this_thread::sleep_for(50ms);
  }
  pty.send("\n");
  ASSERT_TRUE(sink->wait_for(2, 3s));
  pty.send("1 kg\n2 kg\n");
  ASSERT_TRUE(sink->wait_for(4, 3s));
  pty.send("5 kg\r6 kg\r");  // CR alone ends nothing: one line
  pty.send("\n");
  pty.send(std::string("\r\0\r\n", 4));  // nothing left after trimming
  pty.send("   \n");
  ASSERT_TRUE(sink->wait_for(6, 3s));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(readings(), ::testing::ElementsAre(reading("main", 12.5, "12.50 kg"), reading("main", 12.5, "12.5"),
                                                 reading("main", 1.0, "1 kg"), reading("main", 2.0, "2 kg"),
                                                 reading("main", 5.0, "5 kg\r6 kg"), reading("main", nullptr, "   ")));
  // The payload's member order is the record's.
  EXPECT_EQ(sink->sent().front().text, R"({"id":"main","value":12.5,"unit":"kg","raw":"12.50 kg"})");
}

TEST_F(ScaleTest, PatternWithoutGroupGivesNull) {
  // The pattern "kg" has no group, yet an event is still sent, with a null value.
  start("g", "kg");
  pty.send("12.50 kg\n");
  ASSERT_TRUE(sink->wait_for(1, 3s));
  EXPECT_THAT(readings(), ::testing::ElementsAre(reading("g", nullptr, "12.50 kg")));
}

TEST_F(ScaleTest, InvalidPatternClosesThePortAndStartsNothing) {
  try {
    // The error chain reads "invalid weight_regex: " followed by the pattern and the engine
    // message, and no entry is left for "bad".
    start("bad", "(\\d+");
    FAIL() << "started";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "invalid weight_regex: (\\d+: missing ): (\\d+");
  }
  EXPECT_TRUE(scale_active(registry).empty());
  // The port was let go: a good start on it works and reads.
  start("good");
  pty.send("3 kg\n");
  ASSERT_TRUE(sink->wait_for(1, 3s));
  EXPECT_THAT(readings(), ::testing::ElementsAre(reading("good", 3.0, "3 kg")));
}

TEST_F(ScaleTest, MissingPortFails) {
  // The open error carries the path and the system error text, and no registry entry is added.
  auto a = args_for("x", "/dev/mirvak-no-such-port");
  try {
    scale_start(registry, sink, a);
    FAIL() << "started";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.chain_text(), "failed to open serial port /dev/mirvak-no-such-port: No such file or directory");
  }
  EXPECT_TRUE(scale_active(registry).empty());
}

TEST_F(ScaleTest, StopEndsTheReaderWithinAReadTimeout) {
  auto& log = test::capture_log();
  log.take(core::log::targets::peripherals);
  start("s1");
  ASSERT_EQ(scale_active(registry).size(), 1u);
  EXPECT_EQ(scale_active(registry)[0].port_name, pty.scale_port());
  const auto t0 = std::chrono::steady_clock::now();
  // The registry is emptied as soon as scale_stop returns; the thread itself exits on its next
  // read time-out, which the log line marks.
  scale_stop(registry, "s1");
  EXPECT_TRUE(scale_active(registry).empty());
  std::vector<std::string> lines;
  while (lines.empty() && std::chrono::steady_clock::now() - t0 < 2s) {
    std::this_thread::sleep_for(10ms);
    lines = log.take(core::log::targets::peripherals);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // one read time-out, with room for a loaded machine
  EXPECT_THAT(lines, ::testing::ElementsAre("INFO scale[s1] reader thread exiting"));
  // A stopped reader reads no more.
  pty.send("1 kg\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(readings().empty());
  // Stopping an id that never ran returns without throwing.
  scale_stop(registry, "never-ran");
}

TEST_F(ScaleTest, StopEndsAReaderWhoseBytesAnotherReaderOfTheTtyTakes) {
  const fs::path device = pty.scale_device();
  // Another program reading the same tty, open before the scale's exclusive open and waiting
  // in a blocking read: both are woken for every line, and now and then it takes the bytes
  // between the reader's wake-up and its read.
  const int other = ::open(pty.scale_port().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(other, 0);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> thief_ended{false};
  std::thread thief([&] {
    char buf[64];
    while (!done)
      if (const auto n = ::read(other, buf, sizeof buf); n > 0) taken += static_cast<std::size_t>(n);
    thief_ended = true;
  });
  // Comparing descriptor counts before and after start shows that the reader opened the device
  // exactly once.
  const int others = open_descriptors(device);
  start("tw");
  EXPECT_EQ(open_descriptors(device), others + 1);
  std::optional<pid_t> tid;
  ASSERT_TRUE(eventually([&] { return (tid = thread_id("mirvak-scale-tw")).has_value(); }, 3s));

  // Lines until the reader is caught waiting for bytes with no time limit, or for a while.
  const auto contend_until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < contend_until && !waits_without_limit(*tid)) {
    pty.send("1 kg\n");
    std::this_thread::sleep_for(3ms);
  }
  // Makes sure the other reader really competed for bytes; otherwise the test proves nothing.
  ASSERT_GT(taken.load(), 0u);
  std::this_thread::sleep_for(50ms);  // a line in flight is handled
  const std::size_t before_stop = readings().size();

  scale_stop(registry, "tw");
  // The stop must end the thread and close its descriptor even if the reader was caught waiting
  // with no time limit.
  EXPECT_TRUE(eventually([&] { return !thread_id("mirvak-scale-tw") && open_descriptors(device) == others; }, 1500ms));
  for (int i = 0; i < 20; ++i) {
    pty.send("3 kg\n");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(readings().size(), before_stop);

  // The other reader's read blocks until bytes arrive, so the test keeps sending until it returns
  // and sees the flag.
  done = true;
  // Bytes until the blocking read has woken and seen the flag.
  while (!thief_ended) {
    pty.send("x");
    std::this_thread::sleep_for(10ms);
  }
  thief.join();
  ::close(other);
}

TEST_F(ScaleTest, ALineThatArrivesAfterTheStopIsNotReported) {
  auto& log = test::capture_log();
  log.take(core::log::targets::peripherals);
  start("late");
  pty.send("1 kg\n");
  ASSERT_TRUE(sink->wait_for(1, 3s));
  // The reader is waiting in its read when the stop comes and the next line follows.
  scale_stop(registry, "late");
  pty.send("2 kg\n");
  EXPECT_TRUE(eventually([&] { return !log.take(core::log::targets::peripherals).empty(); }, 1500ms));
  EXPECT_THAT(readings(), ::testing::ElementsAre(reading("late", 1.0, "1 kg")));
}

TEST_F(ScaleTest, RestartOnTheSamePortWorks) {
  auto& log = test::capture_log();
  start("r");
  log.take(core::log::targets::peripherals);
  // Starting an id that is already active stops the old reader and waits for it to exit before
  // opening the port.
  start("r");
  // The second start opened the port only after the first reader had let it go.
  EXPECT_THAT(log.take(core::log::targets::peripherals), ::testing::ElementsAre("INFO scale[r] reader thread exiting"));
  ASSERT_EQ(scale_active(registry).size(), 1u);
  pty.send("4 kg\n");
  ASSERT_TRUE(sink->wait_for(1, 3s));
  std::this_thread::sleep_for(200ms);
  // Exactly one reading shows that only one reader is attached to the port.
  EXPECT_THAT(readings(), ::testing::ElementsAre(reading("r", 4.0, "4 kg")));
}

TEST_F(ScaleTest, HangUpIsOneErrorAndTheEntryStays) {
  auto& log = test::capture_log();
  log.take(core::log::targets::peripherals);
  start("h");
  // Closing the peer makes the read fail; the 700 ms wait below checks that no second error event
  // follows.
  pty.hang_up();
  ASSERT_TRUE(sink->wait_for(1, 3s));
  std::this_thread::sleep_for(700ms);
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "scale:error");
  const auto payload = ordered_json::parse(sent[0].text);
  ASSERT_TRUE(payload["error"].is_string());
  EXPECT_FALSE(payload["error"].get<std::string>().empty());
  // The error payload's members come in the order error, then id.
  EXPECT_EQ(sent[0].text, R"({"error":)" + payload["error"].dump() + R"(,"id":"h"})");
  EXPECT_THAT(log.take(core::log::targets::peripherals),
              ::testing::ElementsAre("WARN scale[h] read error: " + payload["error"].get<std::string>() +
                                         "; stopping reader",
                                     "INFO scale[h] reader thread exiting"));
  // After a read error the reader thread ends, but its registry entry is kept.
  ASSERT_EQ(scale_active(registry).size(), 1u);
  EXPECT_EQ(scale_active(registry)[0].id, "h");
}

TEST_F(ScaleTest, AFailedEmitDoesNotStopTheReader) {
  start("e");
  // The failed emit for "1 kg" is dropped and not recorded; the reader keeps running, so "2 kg" is
  // the only reading.
  sink->fail_events = true;
  pty.send("1 kg\n");
  std::this_thread::sleep_for(300ms);
  sink->fail_events = false;
  pty.send("2 kg\n");
  ASSERT_TRUE(sink->wait_for(1, 3s));
  EXPECT_THAT(readings(), ::testing::ElementsAre(reading("e", 2.0, "2 kg")));
}

TEST_F(ScaleTest, NoiseWithoutLineFeedKeepsMemoryBounded) {
  start("n");
  const std::string noise(1000, 'x');
  // The 20,000 bytes sent without a line feed are far more than the limit, so only the newest part
  // of the pending line survives.
  for (int i = 0; i < 20; ++i) pty.send(noise);
  pty.send("\n");
  ASSERT_TRUE(sink->wait_for(1, 5s));
  const auto r = readings();
  ASSERT_EQ(r.size(), 1u);
  const auto raw = r[0]["raw"].get<std::string>();
  // The newest 4 KiB of the unterminated line, plus at most the read that brought the LF.
  EXPECT_GE(raw.size(), LineBuffer::kDefaultLimit);
  EXPECT_LE(raw.size(), LineBuffer::kDefaultLimit + 64);
  EXPECT_EQ(raw.find_first_not_of('x'), std::string::npos);
}

}  // namespace
}  // namespace mirvak::peripherals
