#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "shell/app_core.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "shell/plugins/window_state.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_page_menu.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"

// The indicator library asks for the session bus and starts watching for the StatusNotifier
// watcher at once; it registers its item only when it sees the watcher appear, and only if its
// bus has come by then. On a loaded machine the bus can come last. These two stand in for GIO's
// functions of the same names (a program's own definitions come before a library's), pass
// every call through, and on request hold the library's next bus until it has seen the
// watcher: the order seen under load, every time.
namespace late_bus {

std::atomic<bool> hold{false};           // the library's next bus request is to be held
std::atomic<bool> watcher_seen{false};   // the library has looked for the watcher since
std::atomic<int> proxies_without_bus{0};  // watcher proxies the library asked for with no bus

struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};
std::vector<Held*> held;  // answered, not yet handed over; main thread only

bool from_indicator_library(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) && info.dli_fname && std::strstr(info.dli_fname, "appindicator");
}

void hand_over() {
  for (Held* h : std::exchange(held, {})) {
    h->callback(h->source, h->result, h->data);
    g_object_unref(h->result);
    delete h;
  }
}

// Holds the library's next bus request, while it lives, until the library has looked for the
// watcher.
struct HeldBus {
  HeldBus() {
    watcher_seen = false;
    proxies_without_bus = 0;
    hold = true;
  }
  ~HeldBus() {
    hold = false;
    hand_over();
  }
};

}  // namespace late_bus

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!late_bus::from_indicator_library(__builtin_return_address(0)) || !late_bus::hold.exchange(false))
    return real(bus_type, cancellable, callback, user_data);
  real(bus_type, cancellable, +[](GObject* source, GAsyncResult* result, gpointer data) {
    auto* h = static_cast<late_bus::Held*>(data);
    h->source = source;
    h->result = G_ASYNC_RESULT(g_object_ref(result));
    late_bus::held.push_back(h);
    if (late_bus::watcher_seen) late_bus::hand_over();
  }, new late_bus::Held{callback, user_data});
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                        const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  if (late_bus::from_indicator_library(__builtin_return_address(0))) {
    if (!connection) ++late_bus::proxies_without_bus;
    // The watcher is seen: the held bus follows.
    late_bus::watcher_seen = true;
    g_idle_add(+[](gpointer) -> gboolean {
      late_bus::hand_over();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  real(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
}

namespace mirvak::shell {
namespace {

using namespace std::chrono_literals;
using gtk::testing::pump_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

AppConfig config_with_tray() {
  AppConfig cfg = test::main_config("test.mirvak.tray", "about:blank");
  cfg.windows.front().width = 900;
  cfg.windows.front().height = 600;
  cfg.tray = TrayConfig{"", Image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 180)}, "Mirvak POS — Running", true};
  return cfg;
}

Menu small_menu() {
  return Menu{{MenuItem{"tray-show", "Show POS", true, std::nullopt}, MenuEntry::separator(),
               MenuItem{"tray-quit", "Quit Mirvak POS", true, std::nullopt}}};
}

struct GtkTrays : ::testing::Test {
  test::PrivateHome home;
  Builder builder{gtk::backend()};
  std::unique_ptr<App> app;
  std::shared_ptr<AppHandle> handle;
  std::vector<std::string> menu_ids;
  std::vector<std::string> icon_events;

  GtkTrays() {
    builder.on_menu_event([this](AppHandle&, const std::string& id) { menu_ids.push_back(id); });
  }
  void build(AppConfig cfg = config_with_tray()) {
    app = builder.build(std::move(cfg));
    handle = app->handle();
  }
  TrayOptions options() {
    TrayOptions o;
    o.id = "mirvak-tray";
    o.tooltip = "Mirvak POS — starting…";
    o.menu = small_menu();
    o.menu_on_left_click = false;
    o.on_icon_event = [this](AppHandle&, Tray&, const TrayIconEvent& e) {
      icon_events.push_back(std::string(e.button == MouseButton::Left ? "left" : e.button == MouseButton::Right ? "right" : "middle") +
                            (e.state == MouseButtonState::Up ? "-up" : "-down"));
    };
    return o;
  }
};

TEST_F(GtkTrays, TheConfiguredIconStandsBesideTheOneTheProgramBuilds) {
  build();
  auto configured = handle->tray_by_id("main");
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(configured->tooltip(), "Mirvak POS — Running");
  // Without a StatusNotifier host on the bus the icon is an XEmbed one.
  EXPECT_EQ(gtk::testing::tray_kind(*configured), "status-icon");
  EXPECT_TRUE(gtk::testing::tray_menu(*configured).empty());
  EXPECT_FALSE(gtk::testing::tray_button(*configured, MouseButton::Left, MouseButtonState::Down));

  auto tray = handle->build_tray(options());
  EXPECT_EQ(handle->tray_by_id("mirvak-tray"), tray);
  EXPECT_THAT(gtk::testing::tray_menu(*tray), ElementsAre("tray-show:Show POS", "-", "tray-quit:Quit Mirvak POS"));
  EXPECT_THROW(handle->build_tray(options()), core::Error);  // one icon per id
  EXPECT_EQ(configured->tooltip(), "Mirvak POS — Running");
}

TEST_F(GtkTrays, MenuItemsGoToEveryMenuHandlerAndClicksToTheIconHandler) {
  build();
  auto tray = handle->build_tray(options());
  ASSERT_TRUE(gtk::testing::activate_tray_item(*tray, "tray-show"));
  EXPECT_FALSE(gtk::testing::activate_tray_item(*tray, "no-such-item"));
  EXPECT_THAT(menu_ids, ElementsAre("tray-show"));

  // The menu opens on a right press only (menu_on_left_click is off).
  EXPECT_FALSE(gtk::testing::tray_button(*tray, MouseButton::Left, MouseButtonState::Down));
  EXPECT_FALSE(gtk::testing::tray_button(*tray, MouseButton::Left, MouseButtonState::Up));
  EXPECT_TRUE(gtk::testing::tray_button(*tray, MouseButton::Right, MouseButtonState::Down));
  EXPECT_FALSE(gtk::testing::tray_button(*tray, MouseButton::Right, MouseButtonState::Up));
  EXPECT_THAT(icon_events, ElementsAre("left-down", "left-up", "right-down", "right-up"));
}

TEST_F(GtkTrays, TooltipFollowsFromAnyThread) {
  build();
  auto tray = handle->build_tray(options());
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — starting…");
  std::thread([tray] { tray->set_tooltip("Mirvak POS — offline"); }).join();
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — offline");
  pump_until([] { return false; }, 100ms);  // the icon's own update runs on this thread
  EXPECT_EQ(tray->tooltip(), "Mirvak POS — offline");
}

TEST_F(GtkTrays, AnXEmbedIconDocksWhenATrayComesUpAndLeavesWithIt) {
  build();
  // The test desktop runs no panel.
  const auto missing = handle->tray_host_missing();
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, HasSubstr("no StatusNotifier host"));
  EXPECT_THAT(*missing, HasSubstr("no XEmbed system tray"));
  auto tray = handle->build_tray(options());
  pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(tray->is_docked());

  test::TempDir dir;
  const auto status = dir.path() / "embedded";
  {
    test::ChildProcess panel(MIRVAK_FAKE_TRAY, {status.string()});
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(status); }, 10s)) << "the stand-in tray did not start";
    EXPECT_EQ(handle->tray_host_missing(), std::nullopt);
    // The waiting icons, the configured one and ours, dock; one built now docks as well.
    EXPECT_TRUE(pump_until([&] { return tray->is_docked(); }, 10s));
    EXPECT_TRUE(pump_until([&] { return handle->tray_by_id("main")->is_docked(); }, 10s));
    auto later = handle->build_tray([&] {
      auto o = options();
      o.id = "later";
      return o;
    }());
    EXPECT_TRUE(pump_until([&] { return later->is_docked(); }, 10s));
    panel.terminate();
  }
  EXPECT_TRUE(pump_until([&] { return !tray->is_docked(); }, 10s));
  EXPECT_TRUE(handle->tray_host_missing());
}

// A page of the front-end origin (the test's own server) makes a tray icon, changes it and
// removes it; each step waits at "step" until the test has looked at the real icon.
constexpr const char* kTrayPage = R"HTML(<!doctype html><html><head><meta charset=utf-8><script>
const S = window.__shell;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
const step = (name, value) => S.invoke('step', { name, value });
(async () => {
  const clicks = [];
  await S.listen('tray:event', (e) => clicks.push(e.payload));
  const f = await S.invoke('fixture');
  const made = await settle(S.invoke('tray.new', { id: 'page-icon', icon: f.image, menu: f.menu, tooltip: 'Page icon' }));
  await step('made', made);
  while (clicks.length < 2) await new Promise((r) => setTimeout(r, 20));
  await step('clicked', clicks);
  const rid = made.v.rid;
  const changed = [await settle(S.invoke('tray.set_tooltip', { rid, tooltip: 'Till 2 — offline' })),
                   await settle(S.invoke('tray.set_menu', { rid, menu: f.menu2 })),
                   await settle(S.invoke('tray.set_title', { rid, title: 'T2' }))];
  await step('changed', changed);
  await step('menu-changed', null);
  const refused = {};
  for (const id of ['main', 'mirvak-tray']) {
    refused[id] = [await settle(S.invoke('tray.new', { id })), await settle(S.invoke('tray.remove_by_id', { id })),
                   await settle(S.invoke('tray.get_by_id', { id }))];
  }
  await step('refused', refused);
  const removed = await settle(S.invoke('tray.remove_by_id', { id: 'page-icon' }));
  const after = [await settle(S.invoke('tray.get_by_id', { id: 'page-icon' })),
                 await settle(S.invoke('tray.set_tooltip', { rid, tooltip: 'x' }))];
  await step('removed', { removed, after });
})();
</script></head><body></body></html>)HTML";

// The same for an indicator, whose image goes to a file in the folder the page chooses.
constexpr const char* kIndicatorPage = R"HTML(<!doctype html><html><head><meta charset=utf-8><script>
const S = window.__shell;
const step = (name, value) => S.invoke('step', { name, value });
(async () => {
  const f = await S.invoke('fixture');
  const made = await S.invoke('tray.new', { id: 'page-icon', tooltip: 'Page icon', title: 'T1' });
  await step('made', made);
  await S.invoke('tray.set_temp_dir_path', { rid: made.rid, path: f.dir });
  await S.invoke('tray.set_icon', { rid: made.rid, icon: f.image });
  await step('icon', null);
  await S.invoke('tray.set_visible', { rid: made.rid, visible: false });
  await step('hidden', null);
  await S.invoke('tray.remove_by_id', { id: 'page-icon' });
  await step('removed', null);
})();
</script></head><body></body></html>)HTML";

// A page's own menu on a page's own icon; one of its ids is also one of the program's.
constexpr const char* kMenuTrayPage = R"HTML(<!doctype html><html><head><meta charset=utf-8><script>
const S = window.__shell;
(async () => {
  await S.listen('menu:activated', (e) => S.invoke('step', { name: 'activated', value: e.payload }));
  const m = await S.invoke('menu.new', { items: [{ id: 'tray-quit', text: 'Close the tab' }, { id: 'large', text: 'Large text', checked: false }] });
  await S.invoke('step', { name: 'made', value: await S.invoke('tray.new', { id: 'page-icon', menu: m.rid }) });
})();
</script></head><body></body></html>)HTML";

struct PageTrays : GtkTrays {
  using ojson = nlohmann::ordered_json;
  test::TempDir icon_dir;
  test::FakeHttpServer server{[](const test::ReceivedRequest& r) {
    const std::string body = r.target == "/indicator" ? kIndicatorPage
                             : r.target == "/menu"    ? kMenuTrayPage
                                                      : kTrayPage;
    return test::html_reply(body);
  }};
  std::shared_ptr<test::FakePageMenu> menu2 = std::make_shared<test::FakePageMenu>(test::plain_menu({"x"}));
  // The step the page waits at, with what it sent.
  std::map<std::string, std::pair<ojson, Responder>> steps;

  PageTrays() {
    builder.command_handler([this](AppHandle& app, CommandCall& call) {
      if (call.name == "fixture") {
        auto& resources = dynamic_cast<detail::AppCore&>(app).resources();
        ojson f;
        f["image"] = resources.add(call.window_label, std::make_shared<ImageResource>(
                                                          Image{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 90)}));
        f["menu"] = resources.add(call.window_label,
                                  std::make_shared<test::FakePageMenu>(test::plain_menu({"a", "b"})));
        f["menu2"] = resources.add(call.window_label, menu2);
        f["dir"] = icon_dir.path().string();
        call.responder.resolve(f);
      } else if (call.name == "step") {
        ojson p = ojson::parse(call.payload.json_text());
        call.responder.defer();
        steps.insert_or_assign(p["name"].get<std::string>(), std::make_pair(p["value"], call.responder));
      } else {
        return false;
      }
      return true;
    });
  }
  void build_page_app(const std::string& path) {
    AppConfig cfg = config_with_tray();
    cfg.windows.front().url = server.url(path);
    cfg.frontend_url = server.base() + "/";
    cfg.capabilities = config::make_app_config().capabilities;
    build(std::move(cfg));
  }
  // The page's value at that step; the page goes on once the test is done looking.
  ojson wait_step(const std::string& name) {
    if (!pump_until([&] { return steps.count(name) == 1; }, 30s)) throw std::runtime_error("no step " + name);
    return steps.at(name).first;
  }
  void go_on(const std::string& name) { steps.at(name).second.resolve(ojson(nullptr)); }
};

int embedded_icons(const std::filesystem::path& status) {
  std::ifstream in(status);
  int n = -1;
  in >> n;
  return n;
}

TEST_F(PageTrays, APageMakesChangesAndRemovesAnIconOfItsOwn) {
  test::TempDir dir;
  const auto status = dir.path() / "embedded";
  test::ChildProcess panel(MIRVAK_FAKE_TRAY, {status.string()});
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(status); }, 10s)) << "the stand-in tray did not start";
  build_page_app("/tray");
  handle->build_tray(options());  // the program's own icon beside the configured one
  EXPECT_TRUE(pump_until([&] { return embedded_icons(status) == 2; }, 10s)) << embedded_icons(status);

  const auto made = wait_step("made");
  ASSERT_TRUE(made["ok"].get<bool>()) << made.dump();
  EXPECT_EQ(made["v"]["id"], "page-icon");
  auto icon = handle->tray_by_id("page-icon");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gtk::testing::tray_kind(*icon), "status-icon");
  EXPECT_EQ(gtk::testing::inspect_tray(*icon).tooltip, "Page icon");
  EXPECT_TRUE(gtk::testing::inspect_tray(*icon).visible);
  EXPECT_THAT(gtk::testing::tray_menu(*icon), ElementsAre("a:Item a", "b:Item b"));
  EXPECT_TRUE(pump_until([&] { return embedded_icons(status) == 3; }, 10s)) << embedded_icons(status);
  EXPECT_TRUE(pump_until([&] { return icon->is_docked(); }, 10s));
  // A left press opens the menu of a page's icon unless the page said otherwise.
  EXPECT_TRUE(gtk::testing::tray_button(*icon, MouseButton::Left, MouseButtonState::Down));
  EXPECT_FALSE(gtk::testing::tray_button(*icon, MouseButton::Left, MouseButtonState::Up));
  go_on("made");

  const auto clicks = wait_step("clicked");
  EXPECT_EQ(clicks.dump(),
            R"([{"id":"page-icon","kind":"click","button":"left","buttonState":"down","position":{"x":0,"y":0}},)"
            R"({"id":"page-icon","kind":"click","button":"left","buttonState":"up","position":{"x":0,"y":0}}])");
  go_on("clicked");

  const auto changed = wait_step("changed");
  for (const auto& r : changed) EXPECT_EQ(r, (ojson{{"ok", true}, {"v", nullptr}})) << changed.dump();
  const auto facts = gtk::testing::inspect_tray(*icon);
  EXPECT_EQ(facts.tooltip, "Till 2 — offline");
  EXPECT_EQ(facts.title, "T2");
  EXPECT_THAT(gtk::testing::tray_menu(*icon), ElementsAre("x:Item x"));
  go_on("changed");

  // The page's menu changes under the icon that shows it.
  wait_step("menu-changed");
  menu2->change(test::plain_menu({"x", "y"}));
  EXPECT_THAT(gtk::testing::tray_menu(*icon), ElementsAre("x:Item x", "y:Item y"));
  go_on("menu-changed");

  const auto refused = wait_step("refused");
  for (const std::string id : {"main", "mirvak-tray"}) {
    const std::string text = "tray icon `" + id + "` belongs to the program: a page cannot remove or change it";
    ASSERT_EQ(refused[id].size(), 3u) << refused.dump();
    for (const auto& r : refused[id]) EXPECT_EQ(r, (ojson{{"ok", false}, {"e", text}})) << id;
    ASSERT_NE(handle->tray_by_id(id), nullptr) << id;
  }
  EXPECT_EQ(gtk::testing::inspect_tray(*handle->tray_by_id("main")).tooltip, "Mirvak POS — Running");
  go_on("refused");

  const auto removed = wait_step("removed");
  EXPECT_EQ(removed["removed"], (ojson{{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(removed["after"][0], (ojson{{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(removed["after"][1],
            (ojson{{"ok", false}, {"e", "resource " + std::to_string(made["v"]["rid"].get<int>()) + " not found"}}));
  EXPECT_EQ(handle->tray_by_id("page-icon"), nullptr);
  EXPECT_FALSE(gtk::testing::inspect_tray(*icon).visible);
  icon.reset();
  // Gone from the notification area; the program's icons stay.
  EXPECT_TRUE(pump_until([&] { return embedded_icons(status) == 2; }, 10s)) << embedded_icons(status);
  go_on("removed");
  panel.terminate();
}

TEST_F(PageTrays, ChoicesInAPagesMenuOnItsIconAnswerToThePageAlone) {
  test::TempDir dir;
  const auto status = dir.path() / "embedded";
  test::ChildProcess panel(MIRVAK_FAKE_TRAY, {status.string()});
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(status); }, 10s)) << "the stand-in tray did not start";
  build_page_app("/menu");
  const auto made = wait_step("made");
  go_on("made");
  auto icon = handle->tray_by_id("page-icon");
  ASSERT_NE(icon, nullptr) << made.dump();
  EXPECT_THAT(gtk::testing::tray_menu(*icon), ElementsAre("tray-quit:Close the tab", "large:Large text"));

  ASSERT_TRUE(gtk::testing::activate_tray_item(*icon, "tray-quit"));
  EXPECT_EQ(wait_step("activated"), (ojson{{"id", "tray-quit"}}));
  go_on("activated");
  steps.erase("activated");
  ASSERT_TRUE(gtk::testing::activate_tray_item(*icon, "large"));
  EXPECT_EQ(wait_step("activated"), (ojson{{"id", "large"}}));
  go_on("activated");
  // The program's handlers heard nothing, so its own "tray-quit" did not run.
  EXPECT_TRUE(menu_ids.empty());
  panel.terminate();
}

// What the stand-in StatusNotifier host shows of each indicator, by its id: status, icon name,
// icon folder, title, label.
using Shown = std::vector<std::string>;
std::map<std::string, Shown> indicators(const std::filesystem::path& status) {
  std::map<std::string, Shown> out;
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    Shown fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
    if (fields.size() == 6) out[fields[0]] = {fields.begin() + 1, fields.end()};
  }
  return out;
}

std::string shown_text(const Shown& shown) {
  if (shown.empty()) return "nothing (the item never registered with the host)";
  std::string out;
  for (const auto& field : shown) out += (out.empty() ? "" : " | ") + field;
  return out;
}

// Waits until the host shows the item `id` in the way `wanted` accepts; the item as the host
// shows it then, or nothing when the time is up, with what the host showed last in `last`.
std::optional<Shown> wait_shown(const std::filesystem::path& status, const std::string& id,
                                const std::function<bool(const Shown&)>& wanted, std::string& last) {
  Shown now;
  const bool seen = pump_until(
      [&] {
        now = indicators(status)[id];
        return now.size() == 5 && wanted(now);
      },
      30s);
  last = shown_text(now);
  if (!seen) return std::nullopt;
  return now;
}

bool has_status(const Shown& shown, const std::string& wanted) { return shown[0] == wanted; }

TEST_F(PageTrays, AnIndicatorShowsThePagesImageFromTheFolderThePageChose) {
  test::TempDir dir;
  const auto status = dir.path() / "items";
  test::ChildProcess host(MIRVAK_FAKE_STATUS_NOTIFIER, {status.string()});
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(status); }, 10s)) << "the stand-in host did not start";
  build_page_app("/indicator");
  const std::string id = "test.mirvak.tray-page-icon";
  const std::string configured = "test.mirvak.tray-main";
  std::string last;
  auto active = [](const Shown& s) { return has_status(s, "Active"); };
  // The configured icon, built with the application, registers with the host by itself.
  ASSERT_TRUE(wait_shown(status, configured, active, last)) << "the configured icon shows " << last;

  wait_step("made");
  auto icon = handle->tray_by_id("page-icon");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gtk::testing::tray_kind(*icon), "indicator");
  // Built with the configured image, written under the runtime folder.
  const auto first = wait_shown(status, id, active, last);
  ASSERT_TRUE(first) << "the page's icon shows " << last;
  EXPECT_EQ((*first)[1], id);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path((*first)[2]) / (id + ".png"))) << (*first)[2];
  EXPECT_EQ((*first)[3], "Page icon");
  EXPECT_EQ((*first)[4], "T1");
  EXPECT_TRUE(pump_until([&] { return icon->is_docked(); }, 30s));
  go_on("made");

  // A new image goes to a new file in the page's folder; the old file goes.
  wait_step("icon");
  const auto second =
      wait_shown(status, id, [&](const Shown& s) { return s[2] == icon_dir.path().string(); }, last);
  ASSERT_TRUE(second) << "the page's icon shows " << last;
  EXPECT_NE((*second)[1], id);
  EXPECT_TRUE(std::filesystem::exists(icon_dir.path() / ((*second)[1] + ".png"))) << (*second)[1];
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path((*first)[2]) / (id + ".png")));
  go_on("icon");

  wait_step("hidden");
  EXPECT_TRUE(wait_shown(status, id, [](const Shown& s) { return has_status(s, "Passive"); }, last))
      << "the hidden icon shows " << last;
  EXPECT_FALSE(gtk::testing::inspect_tray(*icon).visible);
  go_on("hidden");

  wait_step("removed");
  icon.reset();
  EXPECT_EQ(handle->tray_by_id("page-icon"), nullptr);
  EXPECT_TRUE(wait_shown(status, id, [](const Shown& s) { return has_status(s, "gone"); }, last))
      << "the removed icon shows " << last;
  EXPECT_FALSE(std::filesystem::exists(icon_dir.path() / ((*second)[1] + ".png")));
  // The configured icon stays.
  const Shown kept = indicators(status)[configured];
  EXPECT_TRUE(kept.size() == 5 && has_status(kept, "Active")) << "the configured icon shows " << shown_text(kept);
  go_on("removed");
  host.terminate();
}

// The order a loaded machine can give: the library sees the watcher before its own bus comes,
// asks for a line to the watcher with no bus, and would never register that item.
TEST_F(GtkTrays, AnIndicatorWhoseBusComesAfterTheWatcherStillShows) {
  test::TempDir dir;
  const auto status = dir.path() / "items";
  test::ChildProcess host(MIRVAK_FAKE_STATUS_NOTIFIER, {status.string()});
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(status); }, 10s)) << "the stand-in host did not start";
  const std::string id = "test.mirvak.tray-main";
  late_bus::HeldBus held;
  build();
  auto configured = handle->tray_by_id("main");
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(gtk::testing::tray_kind(*configured), "indicator");
  std::string last;
  const auto shown = wait_shown(status, id, [](const Shown& s) { return has_status(s, "Active"); }, last);
  // The race took place as on the loaded machine.
  EXPECT_FALSE(late_bus::hold);
  EXPECT_GE(late_bus::proxies_without_bus, 1);
  ASSERT_TRUE(shown) << "the configured icon shows " << last;
  EXPECT_EQ((*shown)[3], "Mirvak POS — Running");
  EXPECT_TRUE(pump_until([&] { return configured->is_docked(); }, 30s));
  // The icon the host shows is the one the program changes.
  configured->set_tooltip("Mirvak POS — offline");
  EXPECT_TRUE(wait_shown(status, id, [](const Shown& s) { return s[3] == "Mirvak POS — offline"; }, last))
      << "the configured icon shows " << last;
  host.terminate();
}

TEST_F(GtkTrays, MessageDialogShowsWithoutWaiting) {
  build();
  MessageDialog d{"Mirvak POS", "Paper low", MessageKind::Warning, "main"};
  handle->show_message(d);
  GtkWidget* found = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        g_list_free(tops);
        return found != nullptr;
      },
      5s));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(found)), "Mirvak POS");
  gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_OK);
}

TEST_F(GtkTrays, WindowStateIsAppliedToTheRealWindow) {
  const auto file = home.config() / "test.mirvak.tray" / ".window-state.json";
  window_state::save(file, {{"main", window_state::Saved{1000, 640, 30.0, 40.0, false, true, true, true}}});
  builder.plugin(plugins::window_state());
  build();
  auto w = handle->window("main");
  ASSERT_TRUE(pump_until([&] { return w->is_fullscreen(); }, 5s));
  w->set_fullscreen(false);
  ASSERT_TRUE(pump_until([&] { return !w->is_fullscreen() && w->inner_size() == PhysicalSize{1000, 640}; }, 10s))
      << w->inner_size().width << "x" << w->inner_size().height;
}

}  // namespace
}  // namespace mirvak::shell
