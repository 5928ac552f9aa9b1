#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "support/command_fixture.hpp"
#include "support/decode_message.hpp"

namespace mirvak::crash::test {
namespace {

using mirvak::test::touch;

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const core::TimePoint kT0 = core::from_utc(2025, 3, 1, 14, 5, 9, 500'000'000);

CrashEntry entry(std::string message, core::TimePoint at = kT0, std::optional<std::string> source = "app.js:1:2") {
  CrashEntry e;
  e.kind = "renderer_error";
  e.message = std::move(message);
  e.source = std::move(source);
  e.occurred_at = at;
  e.device_id = "device-1";
  e.repeated = 1;
  return e;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> messages(const std::vector<CrashEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

TEST(CrashFingerprint, KindSourceAndTrimmedFirstLine) {
  const struct {
    std::string message;
    std::optional<std::string> source;
    std::string fingerprint;
  } cases[] = {
      {"  boom \r\nat line 2", "a.js", "k|a.js|boom"},
      {"boom\nother detail", "a.js", "k|a.js|boom"},
      {"", std::nullopt, "k||"},
      {"\n", "s", "k|s|"},
      {"one line\r", "s", "k|s|one line"},  // no line feed: the whole text, trimmed
  };
  for (const auto& c : cases) {
    CrashEntry e;
    e.kind = "k";
    e.message = c.message;
    e.source = c.source;
    e.stack = "ignored";
    EXPECT_EQ(crash_fingerprint(e), c.fingerprint) << c.message;
  }
}

TEST(CrashEntryLine, WritesTheRecordOrderAndReadsLenientLines) {
  auto e = entry("boom");
  e.app_version = "1.0.0";
  EXPECT_EQ(to_json(e).dump(),
            R"({"kind":"renderer_error","message":"boom","stack":null,"source":"app.js:1:2",)"
            R"("occurred_at":"2025-03-01T14:05:09.500Z","app_version":"1.0.0","platform":null,"arch":null,)"
            R"("device_id":"device-1","repeated":1})");
  const auto back = parse_crash_line(R"(  {"kind":"k","message":"m","occurred_at":"2025-03-01T16:05:09+02:00","extra":1} )");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->occurred_at, core::from_utc(2025, 3, 1, 14, 5, 9));
  EXPECT_EQ(back->repeated, 0u);
  EXPECT_FALSE(back->stack);
  for (const char* bad : {R"({"kind":"k","message":"m"})", R"({"kind":"k","message":"m","occurred_at":"x"})",
                          R"({"kind":"k","message":"m","occurred_at":"2025-03-01T14:05:09Z"} x)", "[1]", "not json"})
    EXPECT_FALSE(parse_crash_line(bad)) << bad;
}

TEST(CrashLogArgsDecoding, AnswersTheReadersMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "ok"},
      {R"({"occurredAt":null,"kind":null})", "ok"},
      {R"({"occurredAt":"2025-03-01T16:05:09.25+02:00"})", "ok"},
      {R"({"occurredAt":"yesterday"})", R"(invalid value: string "yesterday", expected an RFC 3339 date-time)"},
      {R"({"occurredAt":5})", "invalid type: integer `5`, expected a string"},
      {R"({"message":["m"]})", "invalid type: sequence, expected a string"},
      {R"({"occurredAt":null,"occurredAt":null})", "duplicate field `occurredAt`"},
      {R"("boom")", R"(invalid type: string "boom", expected struct CrashLogArgs)"},
      {R"(["k","m",null,null,"2025-03-01T14:05:12Z"])", "ok"},
      {R"([null,null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(mirvak::test::decode_message<CrashLogArgs>(text), message) << text;
}

TEST(CrashLogArgsValues, TimeReadsInUtcAndAbsentMembersAreNone) {
  const auto a = core::decode_text<CrashLogArgs>(R"({"kind":"k","occurredAt":"2025-03-01T16:05:09.25+02:00"})");
  EXPECT_EQ(a.kind, "k");
  EXPECT_FALSE(a.message);
  EXPECT_FALSE(a.stack);
  EXPECT_FALSE(a.source);
  EXPECT_EQ(a.occurred_at, core::from_utc(2025, 3, 1, 14, 5, 9, 250'000'000));
  EXPECT_FALSE(core::decode_text<CrashLogArgs>(R"({"occurredAt":null})").occurred_at);
}

using CrashLog = mirvak::test::CommandFixture;

TEST_F(CrashLog, RepeatsWithinTenSecondsAreCountedNotWritten) {
  const fs::path file = logs() / "crashes.jsonl";
  EXPECT_EQ(append_crash(entry("boom")).repeated, 1u);
  EXPECT_EQ(append_crash(entry("boom\nsecond line differs", kT0 + std::chrono::seconds(3))).repeated, 2u);
  EXPECT_EQ(lines_of(file).size(), 1u);
  // 12 s after the counted one: written again.
  EXPECT_EQ(append_crash(entry("boom", kT0 + std::chrono::seconds(15))).repeated, 1u);
  EXPECT_EQ(lines_of(file).size(), 2u);
  // An hour earlier still counts as a repeat.
  EXPECT_EQ(append_crash(entry("boom", kT0 - std::chrono::hours(1))).repeated, 2u);
  // 9.9 s is less than 10 whole seconds.
  EXPECT_EQ(append_crash(entry("boom", kT0 - std::chrono::hours(1) + std::chrono::milliseconds(9900))).repeated, 3u);
  EXPECT_EQ(lines_of(file).size(), 2u);
  // Another source is another failure.
  EXPECT_EQ(append_crash(entry("boom", kT0, "other.js:3:4")).repeated, 1u);
  EXPECT_EQ(lines_of(file).size(), 3u);
  // Every written line says 1.
  for (const auto& line : lines_of(file)) EXPECT_EQ(parse_crash_line(line)->repeated, 1u) << line;
}

TEST_F(CrashLog, CommandBuildsTheRendererEntry) {
  const auto first = ok("crash_log", {{"args", {{"message", "   "}, {"occurredAt", "2025-03-01T16:05:09.25+02:00"}}}});
  EXPECT_EQ(first, nlohmann::ordered_json::parse(
                       R"j({"kind":"renderer_error","message":"(empty renderer error message)","stack":null,)j"
                       R"j("source":null,"occurred_at":"2025-03-01T14:05:09.250Z","app_version":"1.0.0",)j"
                       R"j("platform":"linux","arch":"x86_64","device_id":"device-1","repeated":1})j"));
  const auto counted = ok("crash_log", {{"args", {{"message", "(empty renderer error message)"},
                                                  {"occurredAt", "2025-03-01T14:05:12Z"}}}});
  EXPECT_EQ(counted["repeated"], 2);

  const auto empty_kind = ok("crash_log", {{"args", {{"kind", ""}, {"message", "x"}, {"stack", "s"}, {"source", "f"}}}});
  EXPECT_EQ(empty_kind["kind"], "");
  EXPECT_EQ(empty_kind["stack"], "s");
  const auto null_message = ok("crash_log", {{"args", {{"kind", nullptr}, {"message", nullptr}}}});
  EXPECT_EQ(null_message["kind"], "renderer_error");
  EXPECT_EQ(null_message["message"], "(empty renderer error message)");

  EXPECT_EQ(rejected("crash_log"), "command crash_log missing required key args");
  EXPECT_THAT(rejected("crash_log", {{"args", {{"occurredAt", "yesterday"}}}}),
              ::testing::HasSubstr("invalid args `args` for command `crash_log`"));
  EXPECT_EQ(lines_of(logs() / "crashes.jsonl").size(), 3u);
}

TEST_F(CrashLog, RotatesPastOneMebibyteKeepingFiveRotations) {
  const fs::path current = logs() / "crashes.jsonl";
  touch(current, std::string(1048577, 'x'));
  const std::vector<std::string> old = {"crashes.20200101T000000Z.jsonl", "crashes.20200102T000000Z.jsonl",
                                        "crashes.20200103T000000Z.jsonl", "crashes.20200104T000000Z.jsonl",
                                        "crashes.20200105T000000Z.jsonl", "crashes.20200106T000000Z.jsonl"};
  for (const auto& name : old) touch(logs() / name, "{}\n");
  touch(logs() / "other.jsonl", "kept");

  append_crash(entry("after rotation"));
  const auto lines = lines_of(current);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse_crash_line(lines[0])->message, "after rotation");

  std::vector<std::string> rotated;
  for (const auto& e : fs::directory_iterator(logs())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("crashes.") && name != "crashes.jsonl") rotated.push_back(name);
  }
  std::sort(rotated.begin(), rotated.end());
  ASSERT_EQ(rotated.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(rotated.begin(), rotated.begin() + 4),
            std::vector<std::string>(old.begin() + 2, old.end()));  // the two oldest went
  EXPECT_EQ(fs::file_size(logs() / rotated.back()), 1048577u);       // the one just rotated
  EXPECT_TRUE(fs::exists(logs() / "other.jsonl"));

  // Exactly 1 MiB is not past it.
  touch(current, std::string(1048575, 'y') + "\n");
  append_crash(entry("no rotation", kT0, "elsewhere"));
  EXPECT_EQ(lines_of(current).size(), 2u);
}

TEST_F(CrashLog, ListingLimitsOrderAndBadLines) {
  {
    std::ofstream out(logs() / "crashes.jsonl");
    for (int i = 0; i < 600; ++i) {
      if (i == 300) out << "{not json\n";
      out << to_json(entry("current " + std::to_string(i))).dump() << "\r\n";
    }
  }
  {
    std::ofstream out(logs() / "crashes.20250101T000000Z.jsonl");
    out << to_json(entry("older")).dump() << "\n";
  }
  {
    std::ofstream out(logs() / "crashes.20250201T000000Z.jsonl");
    out << to_json(entry("newer rotation")).dump() << "\n";
  }
  const struct {
    nlohmann::json args;
    std::size_t count;
  } cases[] = {{{{"args", {{"limit", 0}}}}, 1},
               {{{"args", {{"limit", 10000}}}}, 500},
               {nlohmann::json::object(), 50},
               {{{"args", nullptr}}, 50},
               {{{"args", {{"limit", 5}}}}, 5}};
  for (const auto& c : cases) {
    const auto listed = ok("crash_list", c.args);
    ASSERT_EQ(listed.size(), c.count) << c.args;
    EXPECT_EQ(listed[0]["message"], "current 599");
  }
  const auto all = crash_list(500);
  EXPECT_EQ(all[299].message, "current 300");
  EXPECT_EQ(all[300].message, "current 299");  // the bad line between them is skipped

  // Across files: the current log first, then the rotations newest first.
  fs::remove(logs() / "crashes.jsonl");
  EXPECT_THAT(messages(crash_list(50)), ElementsAre("newer rotation", "older"));
}

TEST_F(CrashLog, ClearDeletesEveryCrashFileAndForgetsTheLastEntry) {
  append_crash(entry("boom"));
  touch(logs() / "crashes.20250101T000000Z.jsonl", "{}\n");
  touch(logs() / "notes.txt", "kept");
  EXPECT_EQ(ok("crash_clear"), nlohmann::ordered_json({{"deleted", 2}}));
  EXPECT_TRUE(fs::exists(logs() / "notes.txt"));
  EXPECT_TRUE(ok("crash_list").empty());
  // The same failure a second later is written: the record was emptied.
  EXPECT_EQ(append_crash(entry("boom", kT0 + std::chrono::seconds(1))).repeated, 1u);
  EXPECT_EQ(lines_of(logs() / "crashes.jsonl").size(), 1u);
  EXPECT_EQ(ok("crash_dir").get<std::string>(), logs().string());
}

TEST_F(CrashLog, ConcurrentAppendsAcrossARotationLoseNoLine) {
  const fs::path current = logs() / "crashes.jsonl";
  const std::string filler = to_json(entry("filler")).dump() + "\n";
  constexpr int kThreads = 8, kEach = 40;
  // Several rounds: each starts past the limit, so every thread's first append wants to rotate.
  for (int round = 0; round < 8; ++round) {
    for (const auto& e : fs::directory_iterator(logs())) fs::remove(e.path());
    std::size_t filler_lines = 0;
    {
      std::ofstream out(current);
      while (static_cast<std::size_t>(out.tellp()) <= 1048576) {
        out << filler;
        ++filler_lines;
      }
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i)
          append_crash(entry(fmt::format("round {} thread {} entry {} {}", round, t, i, std::string(200, 'p'))));
      });
    for (auto& th : threads) th.join();

    std::set<std::string> seen;
    std::size_t fillers = 0, files = 0;
    for (const auto& e : fs::directory_iterator(logs())) {
      ++files;
      for (const auto& line : lines_of(e.path())) {
        const auto parsed = parse_crash_line(line);
        ASSERT_TRUE(parsed) << "torn line: " << line.substr(0, 80);
        if (parsed->message == "filler")
          ++fillers;
        else
          EXPECT_TRUE(seen.insert(parsed->message).second) << parsed->message;
      }
    }
    EXPECT_EQ(files, 2u) << "round " << round;  // exactly one rotation
    EXPECT_EQ(fillers, filler_lines) << "round " << round;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach)) << "round " << round;
  }
}

}  // namespace
}  // namespace mirvak::crash::test
