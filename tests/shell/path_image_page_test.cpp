// The path and image commands called from real pages: served to the front end's pages, refused
// to a page of another origin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "support/fake_http_server.hpp"
#include "support/home_environment.hpp"
#include "support/image_files.hpp"
#include "support/main_config.hpp"

namespace mirvak::shell {
namespace {

using namespace std::chrono_literals;
using gtk::testing::pump_until;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;

// Each name is both injected into the page script and granted to both windows, so any refusal
// comes from origin alone.
const std::vector<std::string> kCommands = {
    "path.basename",   "path.dirname",      "path.extname", "path.is_absolute", "path.join",
    "path.normalize",  "path.resolve",      "path.resolve_directory",
    "image.new",       "image.from_bytes",  "image.from_path", "image.rgba",   "image.size",
};

// One page on 127.0.0.1, on a port the system picks.
struct OnePage {
  std::string html;
  // The handler reads html through this at request time and ignores the path, so every request
  // gets the page set at aggregate initialization.
  test::FakeHttpServer server{[this](const test::ReceivedRequest&) { return test::html_reply(html); }};
};

// Every command called without arguments, then an image made from a PNG sent as bytes, read
// back and closed, and two path commands; all of it reported by origin.
std::string page_html() {
  // In the script, settle turns each promise into {ok, v} or {ok, e}, so one refusal does not stop
  // the sequence. The PNG goes in as JSON byte numbers and is sent as a Uint8Array payload rather
  // than an object. The results go back through the report command.
  return "<!doctype html><html><head><meta charset=utf-8><script>\nconst NAMES = " + json(kCommands).dump() +
         ";\nconst PNG = " + json(test::png_file(test::sample_image())).dump() + ";\n" + R"JS(
const S = window.__shell;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
(async () => {
  const r = { bare: {} };
  for (const name of NAMES) r.bare[name] = await settle(S.invoke(name, {}));
  r.made = await settle(S.invoke('image.from_bytes', new Uint8Array(PNG)));
  if (r.made.ok) {
    r.size = await settle(S.invoke('image.size', { rid: r.made.v }));
    r.rgba = await settle(S.invoke('image.rgba', { rid: r.made.v }));
    r.close = await settle(S.invoke('resources.close', { rid: r.made.v }));
    r.closed = await settle(S.invoke('image.size', { rid: r.made.v }));
  }
  r.join = await settle(S.invoke('path.join', { paths: ['/srv', 'till', '../receipts', 'a.pdf'] }));
  r.logs = await settle(S.invoke('path.resolve_directory', { directory: 'app_log', path: 'today.log' }));
  await S.invoke('report', { origin: location.origin, r });
})();
</script></head><body>page</body></html>)JS";
}

TEST(PathImagePages, ServedToTheFrontEndAndRefusedToAnotherOrigin) {
  test::PrivateHome home;
  // Two servers on different ports give two origins serving the same page; only own becomes the
  // front end.
  OnePage own{page_html()}, other{page_html()};
  std::map<std::string, json> reports;
  Builder builder(gtk::backend());
  // Catches only report and keys the result by the origin the page states, so two pages give two
  // entries. Other names return false and stay with the shell.
  builder.command_handler([&](AppHandle&, CommandCall& call) {
    if (call.name != "report") return false;
    json p = json::parse(call.payload.json_text());
    reports[p["origin"].get<std::string>()] = p["r"];
    call.responder.resolve(json(nullptr));
    return true;
  });
  // So that the other page can report; framework commands stay the front end's alone.
  builder.own_command_origins({other.server.base()});
  AppConfig cfg = test::main_config("test.mirvak.pathimage", own.server.url("/"));
  // Setting frontend_url to own's base is what makes its page the front end.
  cfg.frontend_url = own.server.base() + "/";
  std::set<std::string> granted(kCommands.begin(), kCommands.end());
  granted.insert("resources.close");
  // Both labels get the same grant, so the other page is refused by origin, not by window label or
  // grant.
  cfg.capabilities.push_back(Capability{"pages", {"main", "customer-display"}, granted});
  auto app = builder.build(std::move(cfg));
  WindowOptions o;
  o.label = "customer-display";
  o.url = other.server.url("/");
  app->handle()->create_window(o);
  // Pumps the event loop until both pages have reported, for at most 30 s.
  ASSERT_TRUE(pump_until([&] { return reports.size() == 2; }, 30s));

  const json& mine = reports.at(own.server.base());
  for (const auto& name : kCommands) {
    const json& bare = mine["bare"][name];
    // Every one reached its command, which found its arguments missing.
    EXPECT_EQ(bare["ok"], false) << name;
    // A missing-key error shows the call passed the gate and reached the command's own argument
    // check.
    EXPECT_THAT(bare["e"].get<std::string>(), HasSubstr("command " + name + " missing required key")) << name;
  }
  EXPECT_EQ(mine["made"]["ok"], true) << mine["made"].dump();
  EXPECT_EQ(mine["size"].dump(), R"({"ok":true,"v":{"width":3,"height":2}})");
  EXPECT_EQ(mine["rgba"]["v"].dump(), nlohmann::json(test::sample_image().rgba).dump());
  EXPECT_EQ(mine["close"]["ok"], true);
  // After close the rid no longer resolves; the message embeds the rid as its JSON text.
  EXPECT_EQ(mine["closed"]["e"], "resource " + mine["made"]["v"].dump() + " not found");
  // "../receipts" cancels "till", giving /srv/receipts/a.pdf.
  EXPECT_EQ(mine["join"]["v"], "/srv/receipts/a.pdf");
  EXPECT_EQ(mine["logs"]["v"], (home.data_home() / "Mirvak" / "logs" / "today.log").string());

  const json& theirs = reports.at(other.server.base());
  for (const auto& name : kCommands)
    EXPECT_EQ(theirs["bare"][name]["e"], name + " not allowed on window \"customer-display\", webview "
                                                "\"customer-display\" (origin " + other.server.base() + ")");
  EXPECT_EQ(theirs["made"]["e"], "image.from_bytes not allowed on window \"customer-display\", webview "
                                 "\"customer-display\" (origin " + other.server.base() + ")");
  EXPECT_EQ(theirs["join"]["ok"], false);
  EXPECT_EQ(theirs["logs"]["ok"], false);
  // Catch-all check: no call from the other origin succeeded.
  EXPECT_THAT(theirs.dump(), Not(HasSubstr("\"ok\":true")));
}

}  // namespace
}  // namespace mirvak::shell
