/*
 * Exercises the general commands that register_general_commands adds to a CommandTable: setting
 * the restaurant context, reporting application info, storing and reading menu snapshots, and
 * opening paths with the system opener, plus path_within directly. The fixture points HOME and the
 * XDG folders at a private tree and puts a recording opener stub first on PATH. It builds the
 * headless app lazily, managing the store and a RuntimeContext. Tests compare replies with exact
 * texts, read the stub's record file to see which path reached the opener, and query the store
 * directly to check what was written.
 */
#include "commands/general_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/runtime_context.hpp"
#include "core/build_settings.hpp"
#include "core/restaurant_context.hpp"
#include "core/time.hpp"
#include "shell/headless/headless.hpp"
#include "store/db.hpp"
#include "support/main_config.hpp"
#include "support/pos_page.hpp"
#include "support/private_home.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_store.hpp"

namespace mirvak::shell {
// Internal: another test file of this program may print replies its own way.
[[maybe_unused]] static void PrintTo(const Reply& r, std::ostream* os) {
  *os << (r.ok ? "ok " : "err ") << r.text;
}
}  // namespace mirvak::shell

namespace mirvak::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

using test::kPosPage;

// The ok and err helpers build the expected Reply values for EXPECT_EQ.
Reply ok(std::string text) { return Reply{true, std::move(text)}; }
Reply err(std::string text) { return Reply{false, std::move(text)}; }


// Creates any missing parent folders first. Binary mode writes the text byte for byte.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A private folder tree for HOME, XDG_* and the data folder, and a PATH whose first entry
// holds a stub xdg-open that records its arguments and open descriptors. Everything is put
// back afterwards.
class GeneralCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All folders below live under the private root, and the private home restores the environment
    // afterwards.
    root_ = home_.root();
    fs::create_directories(root_ / "bin");
    // As on a real machine: the data folder "Mirvak POS" and the daily logs "Mirvak/logs"
    // side by side in the user's data folder.
    home_.set("XDG_DATA_HOME", home_.data_dir());
    // When PATH is unset, a minimal system path is used so the stub is not the only entry.
    const char* path = ::getenv("PATH");
    // The stub's folder comes first, so a lookup of the opener finds it before any system copy.
    home_.set("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

    // The stub writes its record to root/opened, which opened() waits for.
    test::write_recording_opener(root_ / "bin", root_ / "opened");

    // The context starts with device id "device-1" and an empty restaurant context, which
    // set_restaurant_context then changes.
    ctx_ = std::make_shared<RuntimeContext>(
        RuntimeContext{"device-1", std::make_shared<core::RestaurantContext>()});
    // Rows are registered before the app exists, so the handler built in app() sees them all.
    register_general_commands(table_);
  }

  // The app goes before the store handle, so nothing the app holds outlives the store within the
  // test.
  void TearDown() override {
    app_.reset();
    db_.reset();
  }

  static shell::AppConfig config(bool with_main_window) {
    shell::AppConfig cfg = test::main_config("test.mirvak.pos", kPosPage);
    // Clearing the window list builds an app with no main window at all.
    if (!with_main_window) cfg.windows.clear();
    return cfg;
  }

  // The app is built once on first use. with_main_window only matters on that first call and is
  // ignored afterwards.
  shell::headless::HeadlessApp& app(bool with_main_window = true) {
    if (!app_) {
      shell::Builder builder;
      test::allow_pos_page(builder);
      builder.manage<store::Db>(db_);
      builder.manage<RuntimeContext>(ctx_);
      builder.command_handler([this](shell::AppHandle& a, shell::CommandCall& call) {
        return table_.dispatch(a, call);
      });
      app_ = shell::headless::build(builder, config(with_main_window));
    }
    return *app_;
  }

  // Calls come from the main window on kPosPage, the origin the builder admits.
  Reply invoke(const std::string& name, const json& payload = json::object()) {
    return app().invoke(name, payload, "main", kPosPage);
  }
  // Sends raw JSON text so that duplicate members and other framing details reach the decoder.
  Reply invoke_text(const std::string& name, const std::string& payload_text) {
    return app().invoke_payload(name, shell::Payload::from_json_text(payload_text), "main", kPosPage);
  }

  // The stub's record of its arguments, once it has run: count, then the first argument.
  std::optional<std::string> opened(std::chrono::milliseconds timeout = 5s) {
    // Returns the record once the file appears, or nothing after the timeout.
    return test::wait_for_file(root_ / "opened", timeout);
  }
  // The temporary file also counts, so a stub caught mid-write is still seen as having run.
  bool stub_ran() const { return fs::exists(root_ / "opened") || fs::exists(root_ / "opened.tmp"); }
  // Removing the record lets the next opened() wait for a fresh run instead of reading the old
  // one.
  void forget_opened() {
    fs::remove(root_ / "opened");
    fs::remove(root_ / "opened.fds");
  }

  // The expected data folder below the private data home.
  fs::path data_folder() const { return root_ / "data" / "Mirvak POS"; }

  test::PrivateHome home_;
  fs::path root_;
  test::TempStore temp_store_;
  // Initialised from temp_store_, which is declared just before it and so is constructed first.
  store::DbHandle db_ = temp_store_.db();
  std::shared_ptr<RuntimeContext> ctx_;
  CommandTable table_;
  // Declared after table_, so the app is destroyed before the table its handler calls into.
  std::shared_ptr<shell::headless::HeadlessApp> app_;
};

// ---------------------------------------------------------------- set_restaurant_context

TEST_F(GeneralCommandsTest, SetRestaurantContextStoresTextsAndClearsOnAbsentNullOrEmpty) {
  struct Step {
    const char* payload;
    std::optional<std::string> stored;
  };
  // The steps alternate between setting a value and clearing it. Absent, null and empty all clear.
  // Spaces are kept exactly, extra members are ignored, and a key differing only in case counts as
  // absent, which also clears.
  const Step steps[] = {
      {R"({"restaurantId":"r-12"})", "r-12"},
      {R"({})", std::nullopt},
      {R"({"restaurantId":"r-12"})", "r-12"},
      {R"({"restaurantId":null})", std::nullopt},
      {R"({"restaurantId":"r-12"})", "r-12"},
      {R"({"restaurantId":""})", std::nullopt},
      {R"({"restaurantId":" "})", " "},
      {R"({"restaurantId":" r-9 ","foo":1})", " r-9 "},
      {R"({"restaurantid":"lower"})", std::nullopt},  // keys are matched exactly
  };
  for (const Step& s : steps) {
    // Every step answers "null", whether it stores or clears.
    EXPECT_EQ(invoke_text("set_restaurant_context", s.payload), ok("null")) << s.payload;
    EXPECT_EQ(ctx_->restaurant->get(), s.stored) << s.payload;
  }
}

TEST_F(GeneralCommandsTest, SetRestaurantContextRefusesANonTextAndKeepsTheValue) {
  ASSERT_EQ(invoke("set_restaurant_context", {{"restaurantId", "r-1"}}), ok("null"));
  // Each non-string value is refused with the decoder's type message, naming what was sent.
  const std::pair<json, std::string> cases[] = {
      {5, "invalid type: integer `5`, expected a string"},
      {true, "invalid type: boolean `true`, expected a string"},
      {json::array({"r-2"}), "invalid type: sequence, expected a string"},
      {json::object({{"id", "r-2"}}), "invalid type: map, expected a string"},
  };
  for (const auto& [value, why] : cases) {
    EXPECT_EQ(invoke("set_restaurant_context", {{"restaurantId", value}}),
              err("invalid args `restaurantId` for command `set_restaurant_context`: " + why))
        << value;
    // A refused call leaves the earlier value in place.
    EXPECT_EQ(ctx_->restaurant->get(), "r-1");
  }
}

// ---------------------------------------------------------------- app_info

std::string expected_app_info(bool kiosk) {
#if defined(__linux__) && defined(__x86_64__)
  // On Linux x86_64 the expected names are written out. Elsewhere the test uses what the build
  // reports.
  const std::string platform = "linux", arch = "x86_64";
#else
  const std::string platform = build_platform(), arch = build_arch();
#endif
  // The reply's members come in a fixed order, and only is_kiosk varies between calls.
  return R"({"name":"Mirvak POS","version":"1.0.0","platform":")" + platform + R"(","arch":")" + arch +
         R"(","shell_version":"0.1.0","is_kiosk":)" + (kiosk ? "true" : "false") + "}";
}

TEST_F(GeneralCommandsTest, AppInfoFollowsTheMainWindow) {
  // The framework version is the shell's own, not the configuration's application version.
  ASSERT_STREQ(core::build::shell_version, "0.1.0");
  auto& a = app();
  EXPECT_EQ(invoke("app_info"), ok(expected_app_info(false)));

  auto window = a.headless_window("main");
  ASSERT_NE(window, nullptr);
  // A full-screen main window makes is_kiosk true, and leaving full screen makes it false again.
  window->set_fullscreen(true);
  EXPECT_EQ(invoke("app_info"), ok(expected_app_info(true)));
  window->set_fullscreen(false);
  EXPECT_EQ(invoke("app_info"), ok(expected_app_info(false)));

  // A query that fails counts as not full screen, without an error.
  window->set_fullscreen(true);
  // Makes the window's is_fullscreen query fail with this text.
  window->fail("is_fullscreen", "the window system is gone");
  EXPECT_EQ(invoke("app_info"), ok(expected_app_info(false)));
  // With the failure cleared the window is still full screen, so is_kiosk is true again.
  window->clear_failures();
  EXPECT_EQ(invoke("app_info"), ok(expected_app_info(true)));

  // pump processes the destruction. Once the main window is gone, is_kiosk is false.
  window->destroy();
  a.pump();
  EXPECT_EQ(invoke("app_info"), ok(expected_app_info(false)));
}

TEST_F(GeneralCommandsTest, AppInfoWithoutAMainWindowIsNotKiosk) {
  auto& a = app(/*with_main_window=*/false);
  // The app was built without windows, so no "main" window exists.
  ASSERT_EQ(a.window("main"), nullptr);
  // A call from another window's page, as the customer display would make it.
  EXPECT_EQ(a.invoke("app_info", json::object(), "customer-display", "https://pos.mirvak.example/display"),
            ok(expected_app_info(false)));
}

// ---------------------------------------------------------------- snapshots

TEST_F(GeneralCommandsTest, SnapshotReadOfAKindNeverWrittenIsNull) {
  // A kind never written answers "null". A missing or non-string kind is refused like any other
  // argument.
  EXPECT_EQ(invoke("snapshot_read", {{"kind", "items"}}), ok("null"));
  EXPECT_EQ(invoke("snapshot_read", json::object()),
            err("command snapshot_read missing required key kind"));
  EXPECT_EQ(invoke("snapshot_read", {{"kind", 3}}),
            err("invalid args `kind` for command `snapshot_read`: invalid type: integer `3`, expected a string"));
}

TEST_F(GeneralCommandsTest, SnapshotWriteThenReadGivesTheSameRecord) {
  // before and after bracket the write, so fetched_at can be checked to fall between them.
  const auto before = core::now();
  // The extra member is ignored, and the etag's escaped quotes are stored as part of its text.
  ASSERT_EQ(invoke_text("snapshot_write",
                        R"({"args":{"kind":"items","restaurant_id":"r-1",)"
                        R"("data":{"zeta":[{"b":2,"a":1}],"alpha":"x"},"etag":"\"v7\"","extra":1}})"),
            ok("null"));
  const auto after = core::now();

  const Reply reply = invoke("snapshot_read", {{"kind", "items"}});
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto value = nlohmann::ordered_json::parse(reply.text);
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  // The reply's members come in this fixed order, whatever order the write used.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "restaurant_id", "data", "fetched_at", "etag"}));
  EXPECT_EQ(value["kind"], "items");
  EXPECT_EQ(value["restaurant_id"], "r-1");
  // The value itself, its members in ascending order.
  EXPECT_EQ(value["data"].dump(), R"({"alpha":"x","zeta":[{"a":1,"b":2}]})");
  EXPECT_EQ(value["etag"], "\"v7\"");
  // fetched_at is an RFC 3339 time in UTC, with a trailing Z, taken between before and after.
  const std::string fetched = value["fetched_at"];
  EXPECT_EQ(fetched.back(), 'Z');
  const auto t = core::parse_rfc3339(fetched);
  ASSERT_TRUE(t.has_value()) << fetched;
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);

  // The stored restaurant is returned whatever the current one is.
  ASSERT_EQ(invoke("set_restaurant_context", {{"restaurantId", "r-2"}}), ok("null"));
  EXPECT_EQ(invoke("snapshot_read", {{"kind", "items"}}), reply);
  // Kinds are compared exactly.
  EXPECT_EQ(invoke("snapshot_read", {{"kind", "Items"}}), ok("null"));
}

TEST_F(GeneralCommandsTest, SnapshotWriteReplacesTheRowAndNullsTheEtagWhenAbsent) {
  // Both writes use kind "taxes". The second replaces the row, stores null data, and sets the etag
  // to null because it is absent.
  ASSERT_EQ(invoke("snapshot_write", {{"args", {{"kind", "taxes"}, {"restaurant_id", "r-1"},
                                                {"data", {1, 2}}, {"etag", "e1"}}}}),
            ok("null"));
  ASSERT_EQ(invoke("snapshot_write",
                   {{"args", {{"kind", "taxes"}, {"restaurant_id", "r-2"}, {"data", nullptr}}}}),
            ok("null"));
  const auto value = json::parse(invoke("snapshot_read", {{"kind", "taxes"}}).text);
  EXPECT_EQ(value["restaurant_id"], "r-2");
  EXPECT_TRUE(value["data"].is_null());
  EXPECT_TRUE(value["etag"].is_null());

  // Reads the table directly: one row, data stored as the text "null", and etag stored as SQL
  // NULL.
  auto guard = db_->lock();
  auto s = guard->prepare("SELECT count(*), max(data_json), max(etag IS NULL) FROM menu_snapshot");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.row().int64(0), 1);
  EXPECT_EQ(s.row().text(1), "null");
  EXPECT_EQ(s.row().int64(2), 1);
}

TEST_F(GeneralCommandsTest, SnapshotWriteRefusesBadArgumentsAndChangesNothing) {
  // The baseline row that every refused write below must leave unchanged.
  const json stored = {{"kind", "items"}, {"restaurant_id", "r-1"}, {"data", {{"v", 1}}}, {"etag", "e1"}};
  ASSERT_EQ(invoke("snapshot_write", {{"args", stored}}), ok("null"));
  const Reply before = invoke("snapshot_read", {{"kind", "items"}});

  const std::string prefix = "invalid args `args` for command `snapshot_write`: ";
  // The cases cover missing and duplicate fields, wrong member types, and a non-object argument.
  // The array form expects 4 elements: kind, restaurant_id, data and etag.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"args":{"kind":"items","data":{"v":2}}})", prefix + "missing field `restaurant_id`"},
      {R"({"args":{"data":{"v":2}}})", prefix + "missing field `kind`"},
      {R"({"args":{"kind":"items","restaurant_id":"r-2"}})", prefix + "missing field `data`"},
      {R"({"args":{"kind":"items","restaurant_id":"r-2","data":1,"etag":"a","etag":"b"}})",
       prefix + "duplicate field `etag`"},
      {R"({"args":{"kind":"items","restaurant_id":5,"data":1}})",
       prefix + "invalid type: integer `5`, expected a string"},
      {R"({"args":{"kind":"items","restaurant_id":"r-2","data":1,"etag":7}})",
       prefix + "invalid type: integer `7`, expected a string"},
      {R"({"args":"items"})", prefix + R"(invalid type: string "items", expected struct SnapshotWriteArgs)"},
      {R"({"args":null})", prefix + "invalid type: null, expected struct SnapshotWriteArgs"},
      {R"({"args":["items","r-2"]})",
       prefix + "invalid length 2, expected struct SnapshotWriteArgs with 4 elements"},
      {R"({})", "command snapshot_write missing required key args"},
  };
  for (const auto& [payload, text] : cases) {
    EXPECT_EQ(invoke_text("snapshot_write", payload), err(text)) << payload;
    // Each refusal leaves the stored snapshot exactly as it was.
    EXPECT_EQ(invoke("snapshot_read", {{"kind", "items"}}), before) << payload;
  }
  // The array form in member order, etag left out.
  EXPECT_EQ(invoke_text("snapshot_write", R"({"args":["menu","r-3",{"b":1,"a":2}]})"), ok("null"));
  const auto menu = json::parse(invoke("snapshot_read", {{"kind", "menu"}}).text);
  EXPECT_EQ(menu["data"], json({{"a", 2}, {"b", 1}}));
  EXPECT_TRUE(menu["etag"].is_null());
}

TEST_F(GeneralCommandsTest, SnapshotStoreErrorsAnswerTheStoreText) {
  ASSERT_EQ(invoke("snapshot_write", {{"args", {{"kind", "items"}, {"restaurant_id", "r-1"}, {"data", 1}}}}),
            ok("null"));
  {
    auto guard = db_->lock();
    // The trigger aborts every update with its own message, so the next write fails inside the
    // store.
    guard->exec("CREATE TRIGGER refuse BEFORE UPDATE ON menu_snapshot "
                "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;");
  }
  // The reply is the store's message alone, and the earlier data 1 remains.
  EXPECT_EQ(invoke("snapshot_write", {{"args", {{"kind", "items"}, {"restaurant_id", "r-2"}, {"data", 2}}}}),
            err("attempt to write a readonly database"));
  EXPECT_EQ(json::parse(invoke("snapshot_read", {{"kind", "items"}}).text)["data"], 1);
  {
    auto guard = db_->lock();
    // Without the table, a read fails with the store's message too.
    guard->exec("DROP TABLE menu_snapshot");
  }
  EXPECT_EQ(invoke("snapshot_read", {{"kind", "items"}}), err("no such table: menu_snapshot"));
}

// ---------------------------------------------------------------- open_path

std::string rejected(const fs::path& canonical) {
  // The rejection names the path after canonicalisation, not the text that was sent.
  return "open_path rejected — " + canonical.string() + " is outside the allowed roots";
}

TEST_F(GeneralCommandsTest, OpenPathShowsTheDataFolderAndACrashLogFile) {
  // The database file's parent folder is the data folder expected under the private home.
  const fs::path data = store::db_path().parent_path();
  ASSERT_EQ(data, data_folder());
  // Written with a trailing "." and a redundant separator: the canonical text is handed on.
  ASSERT_EQ(invoke("open_path", {{"args", {{"path", data.string() + "//."}}}}), ok("null"));
  // The record holds the argument count, then the single argument: the canonical data folder path.
  EXPECT_EQ(opened(), "1\n" + data.string());
  forget_opened();

  // A crash log inside the logs folder is admitted.
  const fs::path crash = store::logs_dir() / "crash-2025-03-01.jsonl";
  write_file(crash, "{}\n");
  ASSERT_EQ(invoke("open_path", {{"args", {{"path", crash.string()}}}}), ok("null"));
  EXPECT_EQ(opened(), "1\n" + crash.string());
  forget_opened();

  // Relative to the working folder.
  const fs::path cwd = fs::current_path();
  // Both the working folder change and the file live in the backups folder. The working folder is
  // restored before asserting, so a failure does not leave it changed.
  fs::current_path(store::backups_dir());
  write_file(store::backups_dir() / "mirvak-20250301T091502Z-manual.db", "x");
  const Reply relative = invoke("open_path", {{"args", {{"path", "./mirvak-20250301T091502Z-manual.db"}}}});
  fs::current_path(cwd);
  ASSERT_EQ(relative, ok("null"));
  // The relative argument is resolved against the working folder, and the opener receives the
  // absolute path.
  EXPECT_EQ(opened(), "1\n" + (store::backups_dir() / "mirvak-20250301T091502Z-manual.db").string());
}

TEST_F(GeneralCommandsTest, OpenPathJudgesThePathByWhereItLeads) {
  const fs::path data = store::db_path().parent_path();
  const fs::path backups = store::backups_dir();
  store::logs_dir();
  const fs::path outside = root_ / "data" / "outside.txt";
  write_file(outside, "secret");
  // Folders whose names extend a root's name: outside it, whole components being compared.
  const fs::path data2 = root_ / "data" / "Mirvak POS2";
  write_file(data2 / "copy.db", "x");
  const fs::path data_backups = root_ / "data" / "Mirvak POS backups";
  fs::create_directories(data_backups);
  // A link inside the backups folder that points at the file outside every root.
  fs::create_symlink(outside, backups / "link-out");
  // The daily log folder, beside the data folder.
  const fs::path daily = root_ / "data" / "Mirvak" / "logs";
  write_file(daily / "mirvak-pos-2025-03-01.log", "line\n");

  // The cases are escapes through "..", a link leading outside, siblings whose names extend a
  // root's name, the daily log folder beside the data folder, the data home itself and "/". Each
  // rejection names the resolved target.
  const std::pair<std::string, fs::path> cases[] = {
      {(data / "logs" / ".." / ".." / "outside.txt").string(), outside},
      {(data / ".." / "Mirvak POS" / ".." / "outside.txt").string(), outside},
      {(backups / "link-out").string(), outside},
      {data2.string(), data2},
      {(data2 / "copy.db").string(), data2 / "copy.db"},
      {data_backups.string(), data_backups},
      {daily.string(), daily},
      {(daily / "mirvak-pos-2025-03-01.log").string(), daily / "mirvak-pos-2025-03-01.log"},
      {(root_ / "data").string(), root_ / "data"},
      {"/", "/"},
  };
  for (const auto& [path, canonical] : cases)
    EXPECT_EQ(invoke("open_path", {{"args", {{"path", path}}}}), err(rejected(canonical))) << path;
  // No rejected path reached the opener.
  EXPECT_FALSE(stub_ran());

  // backups2 beside the backups folder is not below the backups root, but it lies in the data
  // folder, which is a root of its own and admits it.
  const fs::path backups2 = data / "backups2";
  fs::create_directories(backups2);
  // backups2 is not within backups, because path_within compares whole components.
  ASSERT_FALSE(path_within(backups2, backups));
  ASSERT_EQ(invoke("open_path", {{"args", {{"path", backups2.string()}}}}), ok("null"));
  EXPECT_EQ(opened(), "1\n" + backups2.string());
  forget_opened();

  // A link inside a root whose target lies inside a root is fine: it is the target that counts.
  write_file(store::logs_dir() / "crash.jsonl", "{}\n");
  fs::create_symlink(store::logs_dir() / "crash.jsonl", backups / "link-in");
  // A link inside a root is judged by its target, and the opener receives the target path, not the
  // link.
  ASSERT_EQ(invoke("open_path", {{"args", {{"path", (backups / "link-in").string()}}}}), ok("null"));
  EXPECT_EQ(opened(), "1\n" + (store::logs_dir() / "crash.jsonl").string());
}

TEST_F(GeneralCommandsTest, OpenPathOfAMissingPathMakesNoFolder) {
  // The data folder does not exist yet, and the refused calls below must not create it.
  ASSERT_FALSE(fs::exists(data_folder()));
  // A path under a missing folder, the missing logs folder and the empty string all fail with the
  // system's "No such file or directory" text.
  const std::string cases[] = {
      (root_ / "nowhere" / "file.txt").string(),
      (data_folder() / "logs").string(),
      "",
  };
  for (const auto& path : cases) {
    EXPECT_EQ(invoke("open_path", {{"args", {{"path", path}}}}),
              err("path not readable: No such file or directory"))
        << path;
    EXPECT_FALSE(fs::exists(data_folder())) << path;
  }
  // The OS would read the text only up to the NUL, which is not the path that was sent.
  EXPECT_EQ(invoke_text("open_path", R"({"args":{"path":")" + root_.string() + R"(\u0000/x"}})"),
            err("path not readable: Invalid argument"));
  EXPECT_FALSE(fs::exists(data_folder()));
  EXPECT_FALSE(stub_ran());
}

TEST_F(GeneralCommandsTest, OpenPathRefusesBadArguments) {
  const std::string prefix = "invalid args `args` for command `open_path`: ";
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "command open_path missing required key args"},
      {R"({"args":{}})", prefix + "missing field `path`"},
      {R"({"args":{"path":"/a","path":"/b"}})", prefix + "duplicate field `path`"},
      {R"({"args":"/tmp"})", prefix + R"(invalid type: string "/tmp", expected struct OpenPathArgs)"},
      {R"({"args":3})", prefix + "invalid type: integer `3`, expected struct OpenPathArgs"},
      {R"({"args":true})", prefix + "invalid type: boolean `true`, expected struct OpenPathArgs"},
      {R"({"args":null})", prefix + "invalid type: null, expected struct OpenPathArgs"},
      {R"({"args":{"path":1}})", prefix + "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [payload, text] : cases)
    EXPECT_EQ(invoke_text("open_path", payload), err(text)) << payload;
  EXPECT_FALSE(stub_ran());
}

TEST_F(GeneralCommandsTest, OpenPathWithoutAnOpenerAnswersOpenFailed) {
  const fs::path data = store::db_path().parent_path();
  // With the stub removed and PATH narrowed to its empty folder, no opener can be found. The reply
  // then carries the launch error text.
  fs::remove(root_ / "bin" / "xdg-open");
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  EXPECT_EQ(invoke("open_path", {{"args", {{"path", data.string()}}}}),
            err("open failed: No such file or directory"));
}

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // A path equal to its root is within it, and "/" contains every path. A name that extends or
  // shortens a root's last component is outside, and an empty root contains nothing.
  const Case cases[] = {
      {"/d/Mirvak POS", "/d/Mirvak POS", true},
      {"/d/Mirvak POS/logs/a.jsonl", "/d/Mirvak POS", true},
      {"/d/Mirvak POS/backups2", "/d/Mirvak POS/backups", false},
      {"/d/Mirvak POS/backups2/x", "/d/Mirvak POS/backups", false},
      {"/d/Mirvak POS/backups/x", "/d/Mirvak POS/backups", true},
      {"/d/Mirvak", "/d/Mirvak POS", false},
      {"/d/Mirvak POSX", "/d/Mirvak POS", false},
      {"/d", "/d/Mirvak POS", false},
      {"/anything", "/", true},
      {"/d/x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace mirvak::commands
