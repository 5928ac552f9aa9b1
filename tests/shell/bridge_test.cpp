// The page bridge in real web views: pages served on 127.0.0.1 call window.__shell and report
// what they saw through an own command of the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>

#include "config/app_config.hpp"
#include "core/base64.hpp"
#include "core/build_settings.hpp"
#include "core/error.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/testing.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/home_environment.hpp"
#include "support/main_config.hpp"
#include "support/scoped_env.hpp"

namespace mirvak::shell {
namespace {

using namespace std::chrono_literals;
using gtk::testing::pump_until;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;

// A server of fixed pages on 127.0.0.1, on a port the system picks.
class PageServer {
 public:
  PageServer() : server_([this](const test::ReceivedRequest& r) { return answer(r); }) {}

  std::string origin() const { return server_.base(); }
  // `headers`: more response header lines, each ending in "\r\n".
  void page(const std::string& path, std::string html, std::string headers = "") {
    std::lock_guard lock(mutex_);
    pages_[path] = Page{std::move(html), std::move(headers)};
  }

 private:
  test::RawReply answer(const test::ReceivedRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::string body, headers, status = "200 OK";
    {
      std::lock_guard lock(mutex_);
      auto it = pages_.find(path);
      if (it == pages_.end()) {
        status = "404 Not Found";
      } else {
        body = it->second.html;
        headers = it->second.headers;
      }
    }
    return test::html_reply(body, status, headers);
  }

  struct Page {
    std::string html;
    std::string headers;
  };

  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  test::FakeHttpServer server_;  // last: it stops before the pages go
};

// Helpers every test page starts with.
constexpr const char* kPrelude = R"JS(
const S = window.__shell;
const report = (kind, value) => S.invoke('report', { kind, value });
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, type: typeof e, e }));
)JS";

std::string html(const std::string& script, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=utf-8><script>" + std::string(kPrelude) + script +
         "</script></head><body>" + body + "</body></html>";
}

struct Report {
  std::string window;
  std::string url;
  json value;
};

struct Bridge : ::testing::Test {
  PageServer own;    // the front-end origin of this test
  PageServer other;  // another origin: same host, another port
  Builder builder{gtk::backend()};
  std::unique_ptr<App> app;
  std::shared_ptr<AppHandle> handle;
  std::multimap<std::string, Report> reports;
  std::vector<CommandCall> calls;
  // Framework commands a test grants its pages besides the two every test has.
  std::set<std::string> granted;

  Bridge() {
    builder.command_handler([this](AppHandle&, CommandCall& call) {
      calls.push_back(call);
      if (call.name == "report") {
        json p = json::parse(call.payload.json_text());
        reports.emplace(p["kind"].get<std::string>(), Report{call.window_label, call.url, p["value"]});
        call.responder.resolve(json(nullptr));
      } else if (call.name == "echo") {
        if (call.payload.is_bytes())
          call.responder.resolve(json{{"bytes", call.payload.bytes()}});
        else
          call.responder.resolve(call.payload.json_text());  // the text as the page sent it
      } else if (call.name == "who") {
        call.responder.resolve(json{{"window", call.window_label}, {"url", call.url}, {"origin", call.origin}});
      } else if (call.name == "fail") {
        throw core::Error("boom", core::Error("cause"));
      } else if (call.name == "bad_utf8") {
        // Stored texts that are not UTF-8: a stray byte, a sequence cut short.
        if (json::parse(call.payload.json_text()).value("ordered", false)) {
          json r;
          r["z"] = std::string("a\xff" "b");
          r["a"] = std::string("x\xc3");
          call.responder.resolve(json::array({r}));
        } else {
          call.responder.resolve(nlohmann::json{{"z", std::string("a\xff" "b")}, {"a", std::string("x\xc3")}});
        }
      } else {
        return false;
      }
      return true;
    });
  }

  void build(const std::string& main_url) {
    AppConfig cfg = test::main_config("test.mirvak.bridge", main_url);
    cfg.frontend_url = own.origin() + "/";
    cfg.capabilities.push_back(
        Capability{"test-pages", {"main", "customer-display"}, {"app.version", "window.is_fullscreen"}});
    if (!granted.empty()) cfg.capabilities.push_back(Capability{"test-more", {"main", "customer-display"}, granted});
    app = builder.build(std::move(cfg));
    handle = app->handle();
  }

  std::shared_ptr<Window> open_window(const std::string& label, const std::string& url) {
    WindowOptions o;
    o.label = label;
    o.title = label;
    o.url = url;
    o.width = 400;
    o.height = 300;
    return handle->create_window(o);
  }

  bool wait_reports(const std::string& kind, std::size_t n = 1) {
    return pump_until([&] { return reports.count(kind) >= n; }, 30s);
  }
  const Report& the(const std::string& kind) {
    auto it = reports.find(kind);
    if (it == reports.end()) throw std::runtime_error("no report " + kind);
    return it->second;
  }
};

TEST_F(Bridge, InvokeResolvesWithTheReplyOrRejectsWithTheText) {
  own.page("/top", html(R"JS(
(async () => {
  const r = {};
  r.echo = await settle(S.invoke('echo', { b: 1, a: [1, 'é', null] }));
  r.noArgs = await settle(S.invoke('echo'));
  r.fail = await settle(S.invoke('fail', {}));
  r.missing = await settle(S.invoke('App_info'));
  r.u8 = await settle(S.invoke('echo', new Uint8Array([0, 255, 7])));
  r.buffer = await settle(S.invoke('echo', new Uint8Array([1, 2, 3, 4]).buffer));
  r.view = await settle(S.invoke('echo', new DataView(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2)));
  r.empty = await settle(S.invoke('echo', new Uint8Array(0)));
  r.cyclic = await settle((() => { const o = {}; o.o = o; return S.invoke('echo', o); })());
  r.badUtf8 = await settle(S.invoke('bad_utf8', { ordered: true }));
  r.badUtf8Free = await settle(S.invoke('bad_utf8', { ordered: false }));
  r.direct = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell);
  try { window.__shell = null; } catch (e) {}
  r.kept = window.__shell === S;
  await report('top', r);
})();
)JS"));
  build(own.origin() + "/top");
  ASSERT_TRUE(wait_reports("top"));
  const json& r = the("top").value;
  EXPECT_EQ(r["echo"].dump(), R"({"ok":true,"v":{"b":1,"a":[1,"é",null]}})");
  EXPECT_EQ(r["noArgs"].dump(), R"({"ok":true,"v":{}})");
  EXPECT_EQ(r["fail"].dump(), R"({"ok":false,"type":"string","e":"boom: cause"})");
  EXPECT_EQ(r["missing"].dump(), R"({"ok":false,"type":"string","e":"Command App_info not found"})");
  EXPECT_EQ(r["u8"]["v"].dump(), R"({"bytes":[0,255,7]})");
  EXPECT_EQ(r["buffer"]["v"].dump(), R"({"bytes":[1,2,3,4]})");
  EXPECT_EQ(r["view"]["v"].dump(), R"({"bytes":[8,7]})");
  EXPECT_EQ(r["empty"]["v"].dump(), R"({"bytes":[]})");
  EXPECT_EQ(r["cyclic"]["ok"], false);
  EXPECT_EQ(r["cyclic"]["type"], "string");
  // Bad bytes in a reply's texts become U+FFFD; the reply itself still arrives, in record order.
  EXPECT_EQ(r["badUtf8"].dump(), "{\"ok\":true,\"v\":[{\"z\":\"a\xef\xbf\xbd" "b\",\"a\":\"x\xef\xbf\xbd\"}]}");
  EXPECT_EQ(r["badUtf8Free"].dump(), "{\"ok\":true,\"v\":{\"a\":\"x\xef\xbf\xbd\",\"z\":\"a\xef\xbf\xbd" "b\"}}");
  EXPECT_EQ(r["direct"], "undefined") << "the page's own world must not reach the native handler";
  EXPECT_EQ(r["kept"], true);

  // The native side saw the calls as sent: JSON text untouched, bytes as bytes.
  auto first = std::find_if(calls.begin(), calls.end(), [](const CommandCall& c) { return c.name == "echo"; });
  ASSERT_NE(first, calls.end());
  EXPECT_EQ(first->payload.json_text(), R"({"b":1,"a":[1,"é",null]})");
  EXPECT_EQ(first->window_label, "main");
  EXPECT_EQ(first->url, own.origin() + "/top");
  EXPECT_EQ(first->origin, own.origin());
  // Six echoes reached it; the cyclic one never left the page.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const CommandCall& c) { return c.name == "echo"; }), 6);
}

TEST_F(Bridge, NamesArgumentsAndAddressesReachTheShellExactlyAsSent) {
  // Texts holding what a framed message could be cut or escaped at: line breaks, quotes,
  // backslashes, colons, percent signs, characters beyond ASCII.
  own.page("/names", html(R"JS(
(async () => {
  const names = ['line\nbreak', 'quote"back\\slash', 'colon:1\n', '100% sure%25', 'é ✓ 😀', '', 'lone\ud800half'];
  const r = { names: [] };
  for (const n of names) r.names.push(await settle(S.invoke(n, {})));
  r.args = [];
  for (const a of [{ s: 'a\nb\u2028c"\\' }, ['\n', ':', '\\n'], 'x'.repeat(1 << 20)])
    r.args.push(await settle(S.invoke('echo', a)));
  const every = new Uint8Array(256);
  for (let i = 0; i < 256; i++) every[i] = i;
  r.bytes = await settle(S.invoke('echo', every));
  // A hand-made call whose arguments text has raw line breaks.
  r.forged = await new Promise((resolve) => {
    document.addEventListener('mirvak-bridge:reply', (e) => {
      if (String(e.detail).startsWith('4242:')) resolve(String(e.detail));
    });
    document.dispatchEvent(new CustomEvent('mirvak-bridge:call',
      { detail: JSON.stringify({ id: 4242, name: 'echo', args: '\n{"a":\n1}\n' }) }));
  });
  r.big = r.args[2].ok && r.args[2].v.length;
  r.args[2] = null;
  await report('top', r);
})();
)JS"));
  const std::string address = own.origin() + "/names?q=a\\b:c%0A\"";
  build(address);
  ASSERT_TRUE(wait_reports("top"));
  const json& r = the("top").value;

  const std::vector<std::string> names = {"line\nbreak", "quote\"back\\slash", "colon:1\n", "100% sure%25",
                                          "é ✓ 😀", "", "lone\xef\xbf\xbdhalf"};
  ASSERT_EQ(r["names"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(r["names"][i]["e"], "Command " + names[i] + " not found") << i;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const CommandCall& c) { return c.name == names[i]; }), 1)
        << i;
  }
  EXPECT_EQ(r["args"][0].dump(), R"({"ok":true,"v":{"s":"a\nb)" "\xe2\x80\xa8" R"(c\"\\"}})");
  EXPECT_EQ(r["args"][1].dump(), R"({"ok":true,"v":["\n",":","\\n"]})");
  EXPECT_EQ(r["big"], 1 << 20);
  ASSERT_EQ(r["bytes"]["v"]["bytes"].size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(r["bytes"]["v"]["bytes"][i], i);
  EXPECT_EQ(r["forged"], "4242:1\n{\"a\":\n1}\n");

  std::vector<std::string> echoed;
  for (const CommandCall& c : calls) {
    // Written in the page as it is typed here, read back as the document's own address.
    EXPECT_EQ(c.url, own.origin() + "/names?q=a\\b:c%0A%22") << c.name;
    EXPECT_EQ(c.origin, own.origin()) << c.name;
    if (c.name == "echo" && !c.payload.is_bytes()) echoed.push_back(c.payload.json_text());
  }
  ASSERT_EQ(echoed.size(), 4u);
  EXPECT_EQ(echoed[0], R"({"s":"a\nb)" "\xe2\x80\xa8" R"(c\"\\"})");
  EXPECT_EQ(echoed[1], R"(["\n",":","\\n"])");
  EXPECT_EQ(echoed[2], "\"" + std::string(1 << 20, 'x') + "\"");
  EXPECT_EQ(echoed[3], "\n{\"a\":\n1}\n");
}

TEST_F(Bridge, EachCallCarriesThePagesAddressAsItIsThen) {
  own.page("/first", html(R"JS(
(async () => {
  const seen = [];
  const who = async () => seen.push((await S.invoke('who')).url);
  await who();
  await who();
  history.pushState(null, '', '/second?q=1');
  await who();
  location.hash = 'third';
  await who();
  await report('top', seen);
})();
)JS"));
  build(own.origin() + "/first");
  ASSERT_TRUE(wait_reports("top"));
  const std::string o = own.origin();
  EXPECT_EQ(the("top").value, json::array({o + "/first", o + "/first", o + "/second?q=1", o + "/second?q=1#third"}));
  EXPECT_EQ(the("top").url, o + "/second?q=1#third");
}

TEST_F(Bridge, ACallMadeWhileTheBridgeDeliversAnotherIsAnsweredToo) {
  own.page("/nested", html(R"JS(
(async () => {
  const r = {};
  // A listener of the page's own that calls while a call is being delivered to the relay.
  let inCall = null;
  const onCall = () => {
    document.removeEventListener('mirvak-bridge:call', onCall);
    inCall = settle(S.invoke('echo', { from: 'call' }));
  };
  document.addEventListener('mirvak-bridge:call', onCall);
  r.outer = await settle(S.invoke('echo', { from: 'outer' }));
  r.inCall = await inCall;
  // One that, while a reply is being delivered, sends a call the relay answers at once.
  let inReply = null;
  const onForgedReply = (e) => { if (String(e.detail).startsWith('5151:')) inReply = String(e.detail); };
  const onReply = () => {
    document.removeEventListener('mirvak-bridge:reply', onReply);
    document.addEventListener('mirvak-bridge:reply', onForgedReply);
    document.dispatchEvent(new CustomEvent('mirvak-bridge:call',
      { detail: JSON.stringify({ id: 5151, name: 'echo', bytes: '\u0100' }) }));
  };
  document.addEventListener('mirvak-bridge:reply', onReply);
  r.outer2 = await settle(S.invoke('echo', { from: 'outer2' }));
  r.inReply = inReply;
  await report('top', r);
})();
)JS"));
  build(own.origin() + "/nested");
  ASSERT_TRUE(wait_reports("top"));
  const json& r = the("top").value;
  EXPECT_EQ(r["outer"].dump(), R"({"ok":true,"v":{"from":"outer"}})");
  EXPECT_EQ(r["inCall"].dump(), R"({"ok":true,"v":{"from":"call"}})");
  EXPECT_EQ(r["outer2"].dump(), R"({"ok":true,"v":{"from":"outer2"}})");
  ASSERT_TRUE(r["inReply"].is_string()) << r["inReply"].dump();
  EXPECT_THAT(r["inReply"].get<std::string>(), StartsWith("5151:0the call cannot be sent: "));
}

TEST_F(Bridge, HandMadeCallsInTheShimsFramingAreTakenOnlyWhenWhole) {
  // The page's own script can send the relay any text in the framing the shim uses: kind, call
  // number and name length ending in spaces, then the name and the arguments.
  own.page("/framed", html(R"JS(
(async () => {
  const seen = [];
  document.addEventListener('mirvak-bridge:reply', (e) => {
    const d = String(e.detail);
    if (/^43\d\d:/.test(d)) seen.push(d);
  });
  const send = (detail) => document.dispatchEvent(new CustomEvent('mirvak-bridge:call', { detail }));
  // Cut short, a length past the end, numbers that are not, or a kind that is not.
  for (const d of ['j', 'j4301', 'j4302 ', 'j4303 99 echo{}', 'jx 4 echo{}', 'j-4304 4 echo{}',
                   'j43050000000000000000 4 echo{}', 'j4306 4x echo{}', 'k4307 4 echo{}'])
    send(d);
  send(42);
  // Whole: bytes that are not bytes, a name holding a line break, JSON and bytes arguments.
  for (const d of ['b4311 4 echo\u0100', 'j4312 8 two\nline{"a":2}', 'j4313 4 echo[1, 2]', 'b4314 4 echo\u0000\u00ff'])
    send(d);
  // Replies come back in the order the calls went; this one goes last.
  await S.invoke('echo', 'last');
  await report('top', seen);
})();
)JS"));
  build(own.origin() + "/framed");
  ASSERT_TRUE(wait_reports("top"));
  const json& seen = the("top").value;
  ASSERT_EQ(seen.size(), 4u) << seen.dump();
  EXPECT_THAT(seen[0].get<std::string>(), StartsWith("4311:0the call cannot be sent: "));
  EXPECT_EQ(seen[1], "4312:0Command two\nline not found");
  EXPECT_EQ(seen[2], "4313:1[1, 2]");
  EXPECT_EQ(seen[3], "4314:1{\"bytes\":[0,255]}");

  std::vector<std::string> names, texts;
  for (const CommandCall& c : calls) {
    if (c.name == "report") continue;
    names.push_back(c.name);
    texts.push_back(c.payload.is_bytes() ? "bytes " + json(c.payload.bytes()).dump() : c.payload.json_text());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"two\nline", "echo", "echo", "echo"}));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"a":2})", "[1, 2]", "bytes [0,255]", "\"last\""}));
}

TEST_F(Bridge, CrossOriginFramesReachNothingAndTheTopPageIsJudgedByItsOrigin) {
  // No prelude here: a cross-origin frame has no bridge to report with, so it tells its parent.
  other.page("/frame", R"(<!doctype html><html><head><meta charset=utf-8><script>
(async () => {
  const r = {};
  const probe = (f) => { try { return typeof f(); } catch (e) { return 'blocked'; } };
  r.shell = typeof window.__shell;
  r.webkit = typeof window.webkit;
  r.parentShell = probe(() => parent.__shell);
  r.topShell = probe(() => top.__shell);
  r.parentDocument = probe(() => parent.document);
  // A hand-made call on its own document: no relay listens in this frame.
  r.forged = await new Promise((resolve) => {
    document.addEventListener('mirvak-bridge:reply', (e) => resolve(String(e.detail)));
    document.dispatchEvent(new CustomEvent('mirvak-bridge:call', { detail: JSON.stringify(
      { id: 777, name: 'from_cross_frame', args: '{}' }) }));
    setTimeout(() => resolve('no reply'), 500);
  });
  parent.postMessage({ kind: 'cross', r }, '*');
})();
</script></head><body>frame</body></html>)");
  // A frame of the top page's origin reaches its parent's bridge: its calls are the top page's.
  own.page("/frame", R"(<!doctype html><html><head><meta charset=utf-8><script>
(async () => {
  const P = parent.__shell;
  const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, type: typeof e, e }));
  const r = { shell: typeof window.__shell };
  r.framework = await settle(P.invoke('app.version'));
  r.who = await settle(P.invoke('who'));
  await P.invoke('report', { kind: 'frame:same', value: r });
})();
</script></head><body>frame</body></html>)");
  const std::string top_script = R"JS(
window.addEventListener('message', (e) => {
  if (e.data && e.data.kind === 'cross') report('frame:cross', { origin: e.origin, r: e.data.r });
});
(async () => {
  const r = {};
  r.granted = await settle(S.invoke('app.version'));
  r.notGranted = await settle(S.invoke('window.set_title', { title: 'x' }));
  await report('top:' + location.host, r);
})();
)JS";
  const std::string frames = "<iframe src=\"" + other.origin() + "/frame\"></iframe><iframe src=\"" +
                             own.origin() + "/frame\"></iframe>";
  own.page("/top", html(top_script, frames));
  other.page("/top", html(top_script));
  // So that its top page can report; framework commands stay the front end's alone.
  builder.own_command_origins({other.origin()});
  build(own.origin() + "/top");
  ASSERT_TRUE(wait_reports("top:" + own.origin().substr(7)));
  ASSERT_TRUE(wait_reports("frame:cross"));
  ASSERT_TRUE(wait_reports("frame:same"));

  // The allowed page: the gate lets a granted command through to the shell and refuses one
  // outside the grant.
  const json& top = reports.find("top:" + own.origin().substr(7))->second.value;
  EXPECT_EQ(top["granted"].dump(), R"({"ok":true,"v":"1.0.0"})");
  EXPECT_EQ(top["notGranted"]["e"], "window.set_title not allowed on window \"main\", webview \"main\" (origin " +
                                        own.origin() + ")");

  // The cross-origin frame has no bridge, no message handler, and its parent's is closed to it.
  const json& cross = the("frame:cross").value;
  EXPECT_EQ(cross["origin"], other.origin());
  EXPECT_EQ(cross["r"]["shell"], "undefined");
  EXPECT_EQ(cross["r"]["webkit"], "undefined");
  EXPECT_EQ(cross["r"]["parentShell"], "blocked");
  EXPECT_EQ(cross["r"]["topShell"], "blocked");
  EXPECT_EQ(cross["r"]["parentDocument"], "blocked");
  EXPECT_EQ(cross["r"]["forged"], "no reply");
  // Give a stray call time to arrive: nothing of the frame's ever reaches the native side.
  pump_until([] { return false; }, 500ms);
  for (const CommandCall& c : calls) {
    EXPECT_NE(c.name, "from_cross_frame");
    EXPECT_THAT(c.url, StartsWith(own.origin() + "/top")) << c.name;
    EXPECT_EQ(c.origin, own.origin()) << c.name;
  }

  // The same-origin frame has no bridge of its own either; through its parent's it is the top
  // page, address and grant alike.
  const json& same = the("frame:same").value;
  EXPECT_EQ(same["shell"], "undefined");
  EXPECT_EQ(same["framework"].dump(), top["granted"].dump());
  EXPECT_EQ(same["who"]["v"]["url"], own.origin() + "/top");
  EXPECT_EQ(same["who"]["v"]["origin"], own.origin());
  EXPECT_EQ(the("frame:same").url, own.origin() + "/top");

  // A top page of another origin is refused, and so is the own page in a window outside the grant.
  open_window("customer-display", other.origin() + "/top");
  open_window("settings", own.origin() + "/top");
  ASSERT_TRUE(wait_reports("top:" + other.origin().substr(7)));
  ASSERT_TRUE(pump_until([&] { return reports.count("top:" + own.origin().substr(7)) == 2; }, 30s));
  EXPECT_EQ(the("top:" + other.origin().substr(7)).value["granted"]["e"],
            "app.version not allowed on window \"customer-display\", webview \"customer-display\" (origin " +
                other.origin() + ")");
  auto range = reports.equal_range("top:" + own.origin().substr(7));
  bool settings_refused = false;
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.window == "settings")
      settings_refused = it->second.value["granted"]["e"] ==
                         "app.version not allowed on window \"settings\", webview \"settings\" (origin " +
                             own.origin() + ")";
  EXPECT_TRUE(settings_refused);
}

TEST_F(Bridge, ASandboxedTopPageIsRefusedEveryCommandEvenAtTheFrontEndsAddress) {
  const std::string script = R"JS(
(async () => {
  const r = { origin: String(self.origin) };
  r.framework = await settle(S.invoke('app.version'));
  r.who = await settle(S.invoke('who'));
  // Refused the report too, it leaves what it saw in its address.
  if (r.origin === 'null') location.hash = btoa(JSON.stringify(r));
  else await report(location.pathname, r);
})();
)JS";
  // The same page without the header, in the other granted window, passes.
  own.page("/sandboxed", html(script), "Content-Security-Policy: sandbox allow-scripts\r\n");
  own.page("/plain", html(script));
  build(own.origin() + "/sandboxed");
  open_window("customer-display", own.origin() + "/plain");
  auto main = handle->window("main");
  ASSERT_TRUE(pump_until([&] { return main->url().find('#') != std::string::npos; }, 30s)) << main->url();
  ASSERT_TRUE(wait_reports("/plain"));

  const std::string url = main->url();
  const auto text = core::base64_decode(url.substr(url.find('#') + 1));
  ASSERT_TRUE(text) << url;
  const json sandboxed = json::parse(*text);
  EXPECT_EQ(sandboxed["origin"], "null") << "the header did not sandbox the page";
  EXPECT_EQ(sandboxed["framework"]["e"], "app.version not allowed on window \"main\", webview \"main\" (origin null)");
  // Own commands are closed to it as well: the program never hears of its calls.
  EXPECT_EQ(sandboxed["who"]["e"], "command who is not allowed for null");
  for (const CommandCall& c : calls) EXPECT_THAT(c.url, Not(HasSubstr("/sandboxed"))) << c.name;

  const json& plain = the("/plain").value;
  EXPECT_EQ(plain["origin"], own.origin());
  EXPECT_EQ(plain["framework"].dump(), R"({"ok":true,"v":"1.0.0"})");
  EXPECT_EQ(plain["who"]["v"]["origin"], own.origin());
}

TEST_F(Bridge, EventsFromAnyThreadReachEveryViewUntilUnlistened) {
  own.page("/events", html(R"JS(
let ticks = 0;
S.listen('tick', (e) => {
  ticks++;
  report('tick', { event: e.event, text: JSON.stringify(e.payload) });
}).then(async (unlisten) => {
  await S.listen('stop', () => { unlisten(); unlisten(); });
  await S.listen('done', () => report('done', ticks));
  report('ready', location.pathname);
});
)JS"));
  build(own.origin() + "/events");
  open_window("customer-display", own.origin() + "/events");
  ASSERT_TRUE(wait_reports("ready", 2));

  std::thread([h = handle] {
    json p;
    p["z"] = 1;
    p["a"] = "é";
    h->emit_ordered("tick", p);
  }).join();
  ASSERT_TRUE(wait_reports("tick", 2));
  std::set<std::string> windows;
  for (auto [it, end] = reports.equal_range("tick"); it != end; ++it) {
    windows.insert(it->second.window);
    EXPECT_EQ(it->second.value["event"], "tick");
    EXPECT_EQ(it->second.value["text"], R"({"z":1,"a":"é"})");
  }
  EXPECT_EQ(windows, (std::set<std::string>{"main", "customer-display"}));

  handle->emit("stop", nullptr);
  handle->emit("tick", 2);
  handle->emit_json_text("done", "null");
  ASSERT_TRUE(wait_reports("done", 2));
  for (auto [it, end] = reports.equal_range("done"); it != end; ++it) EXPECT_EQ(it->second.value, 1);
  EXPECT_EQ(reports.count("tick"), 2u);
}

// A stored text that is not UTF-8 does not cost the event: the page gets it with U+FFFD.
TEST_F(Bridge, EventTextsThatAreNotUtf8ReachThePageWithReplacements) {
  own.page("/stored", html(R"JS(
S.listen('stored', (e) => report('stored', { event: e.event, text: JSON.stringify(e.payload) }))
  .then(() => report('ready', location.pathname));
)JS"));
  build(own.origin() + "/stored");
  ASSERT_TRUE(wait_reports("ready", 1));
  handle->emit_json_text("stored", "\"caf\xE9\"");
  handle->emit_json_text_to("main", "stored", "\"\xFFok\"");
  ASSERT_TRUE(wait_reports("stored", 2));
  std::vector<std::string> texts;
  for (auto [it, end] = reports.equal_range("stored"); it != end; ++it) texts.push_back(it->second.value["text"]);
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre("\"caf\xEF\xBF\xBD\"", "\"\xEF\xBF\xBDok\""));
}

TEST_F(Bridge, CallsAreAnsweredOnceEvenWhenThePageIsGone) {
  own.page("/start", html(R"JS(
// A call made by hand, with arguments that are not JSON, is answered too.
document.addEventListener('mirvak-bridge:reply', (e) => {
  if (String(e.detail).startsWith('999:')) report('forged', e.detail);
});
document.dispatchEvent(new CustomEvent('mirvak-bridge:call',
  { detail: JSON.stringify({ id: 999, name: 'echo', args: '{bad' }) }));
// Answered from a worker thread while the command runs.
S.invoke('worker').then((v) => report('worker', v));
)JS"));
  own.page("/leaving", html("S.invoke('leave').then((v) => report('left', v), (e) => report('left', e));"));
  own.page("/after", html("S.invoke('echo', [1]).then((v) => report('after', v));"));
  std::atomic<int> answers{0};
  builder.command_handler([&](AppHandle& app, CommandCall& call) {
    calls.push_back(call);
    if (call.name == "report") {
      json p = json::parse(call.payload.json_text());
      reports.emplace(p["kind"].get<std::string>(), Report{call.window_label, call.url, p["value"]});
      call.responder.resolve(json(nullptr));
    } else if (call.name == "echo") {
      call.responder.resolve(call.payload.json_text());
    } else if (call.name == "worker") {
      std::thread([r = call.responder]() mutable { r.resolve(json{{"from", "worker"}}); }).join();
    } else if (call.name == "leave") {
      // The page goes away while its call runs; the answer then has nowhere to go.
      app.window("main")->eval("location.href = '/after';");
      EXPECT_TRUE(pump_until([&] { return reports.count("after") > 0; }, 30s));
      std::thread([r = call.responder, &answers]() mutable {
        r.resolve(json("too late"));
        r.reject("twice");
        ++answers;
      }).join();
    } else {
      return false;
    }
    return true;
  });
  build(own.origin() + "/start");
  ASSERT_TRUE(wait_reports("forged"));
  EXPECT_THAT(the("forged").value.get<std::string>(), StartsWith("999:0the call's payload is not JSON"));
  ASSERT_TRUE(wait_reports("worker"));
  EXPECT_EQ(the("worker").value.dump(), R"({"from":"worker"})");

  handle->window("main")->eval("location.href = '/leaving';");
  ASSERT_TRUE(wait_reports("after"));
  EXPECT_EQ(the("after").value.dump(), "[1]");
  EXPECT_EQ(answers, 1);
  // Give a stray answer time to arrive: the new page never hears of the old call.
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(reports.count("left"), 0u);
  auto leave = std::find_if(calls.begin(), calls.end(), [](const CommandCall& c) { return c.name == "leave"; });
  ASSERT_NE(leave, calls.end());
  EXPECT_TRUE(leave->responder.answered());

  // The calls kept here still hold their replies; once none holds them, every reply of this
  // test has been given back to WebKit.
  EXPECT_GE(gtk::bridge::testing::live_replies(), calls.size());
  calls.clear();
  EXPECT_TRUE(pump_until([] { return gtk::bridge::testing::live_replies() == 0; }, 5s))
      << gtk::bridge::testing::live_replies() << " replies still held";
}


// Runs xdotool against the display while the loop goes on; answers its exit code (-1: it hung).
int xdotool(const std::vector<std::string>& args) {
  test::ChildProcess tool("/usr/bin/xdotool", args);
  int code = -1;
  pump_until([&] { return (code = tool.wait(5ms)) != -1; }, 20s);
  return code;
}

// Pages of the front-end origin (this test's own server) under the built-in grant.
struct GrantedPage : Bridge {
  std::size_t asked = 0;

  // The page answers the test's "ask" events by calling the command they name, and tries to
  // drag its window from every press on it.
  static std::string asking_page() {
    return html(R"JS(
S.listen('ask', async (e) => {
  const { kind, name, args } = e.payload;
  await report(kind, await settle(S.invoke(name, args)));
}).then(() => report('ready', location.pathname));
document.addEventListener('mousedown', async () => report('drag', await settle(S.invoke('window.start_dragging'))));
)JS",
                "<div style=\"position:fixed;inset:0\"></div>");
  }

  void build_granted(const std::string& main_url) {
    AppConfig cfg = test::main_config("test.mirvak.bridge", main_url);
    cfg.frontend_url = own.origin() + "/";
    cfg.capabilities = config::make_app_config().capabilities;
    app = builder.build(std::move(cfg));
    handle = app->handle();
  }

  // The page's settled call of the command: {"ok":true,"v":...} or {"ok":false,...,"e":text}.
  json ask(const std::string& name, const json& args = json::object()) {
    const std::string kind = "ask" + std::to_string(++asked);
    json payload;
    payload["kind"] = kind;
    payload["name"] = name;
    payload["args"] = args;
    handle->emit_json_text_to("main", "ask", payload.dump());
    if (!wait_reports(kind)) return "no answer to " + name;
    return the(kind).value;
  }

  static void xdotool(const std::vector<std::string>& args) {
    ASSERT_EQ(shell::xdotool(args), 0) << "xdotool " << args.front();
  }

  static json ok(const json& value) { return json{{"ok", true}, {"v", value}}; }
};

TEST_F(GrantedPage, ThePointerAndTheDragFromThePage) {
  own.page("/ask", asking_page());
  build_granted(own.origin() + "/ask");
  ASSERT_TRUE(wait_reports("ready"));
  auto w = handle->window("main");
  ASSERT_TRUE(pump_until([&] { return w->is_visible() && w->inner_position() != PhysicalPosition{}; }, 10s));

  // Desktop coordinates, wherever the pointer is.
  for (const auto& [x, y] : {std::pair{123, 45}, std::pair{321, 54}}) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    EXPECT_EQ(ask("window.cursor_position"), ok(json{{"x", x}, {"y", y}}));
  }

  // No button is held down while the test asks.
  EXPECT_EQ(ask("window.start_dragging")["e"], "window.start_dragging: no mouse button is held down");

  // A press on the page starts a move that the window manager carries on with the pointer.
  const PhysicalPosition inner = w->inner_position(), before = w->outer_position();
  xdotool({"mousemove", std::to_string(inner.x + 200), std::to_string(inner.y + 150)});
  xdotool({"mousedown", "1"});
  const bool pressed = wait_reports("drag");
  for (int i = 0; pressed && i < 8; ++i) {
    xdotool({"mousemove_relative", "--", "15", "10"});
    pump_until([] { return false; }, 100ms);
  }
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(pressed);
  EXPECT_EQ(the("drag").value, ok(nullptr));
  EXPECT_TRUE(pump_until([&] { return w->outer_position().x >= before.x + 60 && w->outer_position().y >= before.y + 40; }, 5s))
      << "from " << before.x << "," << before.y << " to " << w->outer_position().x << "," << w->outer_position().y;

  // A hidden window is not there to be dragged.
  w->hide();
  EXPECT_EQ(ask("window.start_dragging")["e"], "window main is not shown");
}

TEST_F(GrantedPage, TheThemeFollowsTheGtkSettings) {
  own.page("/ask", asking_page());
  build_granted(own.origin() + "/ask");
  ASSERT_TRUE(wait_reports("ready"));
  GtkSettings* settings = gtk_settings_get_default();
  gboolean saved_dark = FALSE;
  gchar* saved_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &saved_dark, "gtk-theme-name", &saved_name, nullptr);
  test::ScopedEnv env;
  env.unset("GTK_THEME");

  struct Case {
    const char* forced;  // GTK_THEME, which overrides the settings
    bool prefer_dark;
    const char* name;
    json reply;
  };
  const Case cases[] = {
      {nullptr, false, "Adwaita", "light"},       {nullptr, true, "Adwaita", "dark"},
      {nullptr, false, "Adwaita-dark", "dark"},   {nullptr, false, "Yaru-Dark", "dark"},
      {nullptr, false, "", nullptr},              {nullptr, true, "", "dark"},
      {"Adwaita:dark", false, "Adwaita", "dark"}, {"HighContrast", true, "Adwaita-dark", "light"},
  };
  for (const auto& c : cases) {
    if (c.forced)
      env.set("GTK_THEME", c.forced);
    else
      env.unset("GTK_THEME");
    g_object_set(settings, "gtk-application-prefer-dark-theme", c.prefer_dark, "gtk-theme-name", c.name, nullptr);
    EXPECT_EQ(ask("window.theme"), ok(c.reply)) << (c.forced ? c.forced : "-") << " " << c.prefer_dark << " " << c.name;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", saved_dark, "gtk-theme-name", saved_name, nullptr);
  g_free(saved_name);
}

TEST_F(GrantedPage, TheWebViewsPlaceInItsWindow) {
  own.page("/ask", asking_page());
  build_granted(own.origin() + "/ask");
  ASSERT_TRUE(wait_reports("ready"));
  auto w = handle->window("main");
  EXPECT_EQ(ask("webview.get_all_webviews"), ok(json::array({json{{"label", "main"}, {"windowLabel", "main"}}})));

  // Alone in its window, the view fills the inner area.
  ASSERT_TRUE(pump_until([&] { return w->webview_size() == w->inner_size(); }, 10s));
  const PhysicalSize inner = w->inner_size();
  EXPECT_EQ(ask("webview.webview_position"), ok(json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(ask("webview.webview_size"), ok(json{{"width", inner.width}, {"height", inner.height}}));

  // Below a menu bar it starts where the bar ends and is shorter by as much.
  Menu menu;
  menu.items.push_back(Submenu{"File", true, {MenuItem{"quit", "Quit"}}});
  w->set_menu(menu);
  ASSERT_TRUE(pump_until([&] { return w->webview_position().y > 0 && w->inner_size() == inner; }, 10s));
  ASSERT_TRUE(pump_until([&] { return w->webview_size().height == inner.height - std::uint32_t(w->webview_position().y); }, 10s));
  const std::int32_t bar = w->webview_position().y;
  EXPECT_EQ(ask("webview.webview_position"), ok(json{{"x", 0}, {"y", bar}}));
  EXPECT_EQ(ask("webview.webview_size"), ok(json{{"width", inner.width}, {"height", inner.height - bar}}));
  EXPECT_EQ(ask("webview.webview_size", {{"label", "nowhere"}})["e"], "webview not found: nowhere");

  // The inspector is there only in a build with developer tools.
  EXPECT_EQ(gtk::testing::inspect(*w).developer_extras, core::build::devtools);
  if constexpr (core::build::devtools) {
    EXPECT_EQ(ask("webview.internal_toggle_devtools"), ok(nullptr));
    EXPECT_TRUE(pump_until([&] { return gtk::testing::inspect(*w).inspector_shown; }, 10s));
    EXPECT_EQ(ask("webview.internal_toggle_devtools"), ok(nullptr));
    EXPECT_TRUE(pump_until([&] { return !gtk::testing::inspect(*w).inspector_shown; }, 10s));
  } else {
    EXPECT_EQ(ask("webview.internal_toggle_devtools")["e"],
              "webview.internal_toggle_devtools: this build has no developer tools (MIRVAK_DEVTOOLS is off)");
    EXPECT_FALSE(gtk::testing::inspect(*w).inspector_shown);
  }
}

TEST_F(GrantedPage, EveryCommandOfThePageMadeFamiliesIsRefusedToAPageOfAnotherOrigin) {
  // Every granted path, image, menu, tray, web-view and resources command, and the three window
  // queries of the pointer, the drag and the theme.
  const AppConfig built_in = config::make_app_config();
  std::vector<std::string> names;
  for (const auto& name : built_in.capabilities.at(0).commands) {
    const std::string plugin = name.substr(0, name.find('.'));
    if (std::set<std::string>{"path", "image", "menu", "tray", "webview", "resources"}.count(plugin) ||
        name == "window.cursor_position" || name == "window.start_dragging" || name == "window.theme")
      names.push_back(name);
  }
  ASSERT_EQ(names.size(), 54u);
  const auto calling = [](const std::vector<std::string>& list) {
    return html("const names = " + json(list).dump() + R"JS(;
(async () => {
  const r = {};
  for (const n of names) r[n] = await settle(S.invoke(n, {}));
  await report('called:' + location.host, r);
})();
)JS");
  };
  other.page("/top", calling(names));
  // Commands that change nothing when called without arguments.
  const std::vector<std::string> harmless = {"window.theme", "window.cursor_position", "webview.get_all_webviews",
                                             "webview.webview_size", "resources.close"};
  own.page("/top", calling(harmless));
  // So that its page can report; the framework commands stay the front end's alone.
  builder.own_command_origins({other.origin()});
  build_granted(other.origin() + "/top");
  const std::string other_kind = "called:" + other.origin().substr(7);
  ASSERT_TRUE(wait_reports(other_kind));
  const json& refused = the(other_kind).value;
  for (const auto& n : names)
    EXPECT_EQ(refused[n], (json{{"ok", false},
                                {"type", "string"},
                                {"e", n + " not allowed on window \"main\", webview \"main\" (origin " + other.origin() + ")"}}))
        << n;
  EXPECT_FALSE(gtk::testing::inspect(*handle->window("main")).has_menu_bar);

  // The same page of the front end's origin, in the other granted window, passes the gate.
  open_window("customer-display", own.origin() + "/top");
  const std::string own_kind = "called:" + own.origin().substr(7);
  ASSERT_TRUE(wait_reports(own_kind));
  const json& passed = the(own_kind).value;
  for (const auto& n : harmless)
    EXPECT_THAT(passed[n].dump(), Not(HasSubstr("not allowed on window"))) << n;
  EXPECT_EQ(passed["window.theme"]["ok"], true);
  EXPECT_EQ(passed["webview.get_all_webviews"]["v"].size(), 2u);
  EXPECT_EQ(passed["resources.close"]["e"], "command resources.close missing required key rid");
}

// A click on the menu entry of that label, once it is on screen.
bool click_menu_entry(Window& w, const std::string& label) {
  std::optional<PhysicalPosition> at;
  if (!pump_until([&] { return (at = gtk::testing::menu_entry_on_screen(w, label)).has_value(); }, 10s)) return false;
  // No --sync: it waits for a pointer move that a menu holding the pointer may never report.
  return xdotool({"mousemove", std::to_string(at->x), std::to_string(at->y), "sleep", "0.2", "click", "1"}) == 0;
}

TEST_F(Bridge, APagesMenuBarAnswersTheUsersChoicesToThePage) {
  own.page("/menus", html(R"JS(
(async () => {
  const bar = await S.invoke('menu.new', { items: [
    { id: 'order', text: 'Order', items: [
      { id: 'kitchen', text: 'Send to kitchen' },
      { item: 'separator' },
      { id: 'large', text: 'Large text', checked: false },
    ] },
    { id: 'tray-quit', text: 'Quit', accelerator: 'F8' },
  ] });
  const large = await S.invoke('menu.get', { rid: bar.rid, id: 'large' });
  await S.listen('menu:activated', async (e) => {
    const checked = await S.invoke('menu.is_checked', { rid: large.rid });
    report('activated', { id: e.payload.id, checked });
  });
  const gone = await S.invoke('menu.new', {});
  await S.invoke('resources.close', { rid: gone.rid });
  const closed = await settle(S.invoke('menu.append', { rid: gone.rid, items: large.rid }));
  const shown = await settle(S.invoke('menu.set_as_window_menu', { rid: bar.rid }));
  report('ready', { closed, shown, gone: gone.rid });
})();
)JS"));
  for (const char* c : {"menu.new", "menu.get", "menu.is_checked", "menu.append", "menu.set_as_window_menu",
                        "resources.close"})
    granted.insert(c);
  std::vector<std::string> program_menu_ids;
  builder.on_menu_event([&](AppHandle&, const std::string& id) { program_menu_ids.push_back(id); });
  build(own.origin() + "/menus");
  ASSERT_TRUE(wait_reports("ready"));
  const json& ready = the("ready").value;
  EXPECT_EQ(ready["shown"].dump(), R"({"ok":true,"v":null})");
  EXPECT_EQ(ready["closed"]["ok"], false);
  EXPECT_EQ(ready["closed"]["e"], "resource " + std::to_string(ready["gone"].get<int>()) + " not found");

  auto w = handle->window("main");
  ASSERT_TRUE(gtk::testing::inspect(*w).has_menu_bar);
  // The window where the window manager put it, with the keyboard.
  const std::string xid = std::to_string(gtk::testing::native_window_id(*w));
  ASSERT_EQ(xdotool({"windowactivate", "--sync", xid}), 0);
  ASSERT_TRUE(pump_until([&] { return w->is_focused(); }, 10s));

  // A click opens the submenu (a window just shown may miss the first one) ...
  bool open = false;
  for (int attempt = 0; attempt < 3 && !open; ++attempt) {
    ASSERT_TRUE(click_menu_entry(*w, "Order"));
    open = pump_until([&] { return gtk::testing::menu_entry_on_screen(*w, "Large text").has_value(); }, 3s);
  }
  ASSERT_TRUE(open) << "the submenu did not open";
  // ... and one on the check item chooses it. A menu takes a click that comes too soon after it
  // opened for a slip of the hand.
  pump_until([] { return false; }, 700ms);
  ASSERT_TRUE(click_menu_entry(*w, "Large text"));
  ASSERT_TRUE(wait_reports("activated", 1));
  EXPECT_EQ(the("activated").value.dump(), R"({"id":"large","checked":true})");

  // The top-level item by its accelerator, typed into the window.
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "F8"}), 0);
  ASSERT_TRUE(wait_reports("activated", 2));
  std::vector<std::string> ids;
  for (auto [it, end] = reports.equal_range("activated"); it != end; ++it) ids.push_back(it->second.value["id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("large", "tray-quit"));
  // The program's handlers heard nothing; its "tray-quit" did not run.
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(program_menu_ids.empty());
}

TEST_F(Bridge, APagesPopupAndMenuBarFollowWhatThePageDoes) {
  own.page("/popup", html(R"JS(
(async () => {
  const m = await S.invoke('menu.new', { items: [{ id: 'void', text: 'Void' }, { id: 'split', text: 'Split bill' }] });
  await S.listen('menu:activated', (e) => report('activated', e.payload.id));
  window.popAt = () => S.invoke('menu.popup', { rid: m.rid, at: { x: 30, y: 40 } });
  window.popHere = () => S.invoke('menu.popup', { rid: m.rid }).then(() => report('popped', true));
  await S.invoke('menu.set_as_window_menu', { rid: m.rid });
  const split = await S.invoke('menu.get', { rid: m.rid, id: 'split' });
  window.rename = () => S.invoke('menu.set_text', { rid: split.rid, text: 'Split evenly' });
  report('ready', true);
})();
)JS"));
  for (const char* c : {"menu.new", "menu.get", "menu.popup", "menu.set_text", "menu.set_as_window_menu"})
    granted.insert(c);
  build(own.origin() + "/popup");
  ASSERT_TRUE(wait_reports("ready"));
  auto w = handle->window("main");
  EXPECT_EQ(gtk::testing::menu_bar_text(*w), "Void, Split bill");
  w->eval("rename()");
  EXPECT_TRUE(pump_until([&] { return gtk::testing::menu_bar_text(*w) == "Void, Split evenly"; }, 10s))
      << gtk::testing::menu_bar_text(*w);

  const std::string xid = std::to_string(gtk::testing::native_window_id(*w));
  ASSERT_EQ(xdotool({"windowactivate", "--sync", xid}), 0);
  // At a place in the page: its corner there, the entries as they stand now.
  w->eval("popAt()");
  ASSERT_TRUE(pump_until([&] { return !gtk::testing::popup_text(*w).empty(); }, 10s));
  EXPECT_EQ(gtk::testing::popup_text(*w), "Void, Split evenly");
  const auto first = gtk::testing::menu_entry_on_screen(*w, "Void");
  ASSERT_TRUE(first);
  // Its first entry lies just right of and below the asked corner of the page.
  const PhysicalPosition page = w->inner_position();
  EXPECT_GT(first->x, page.x + 30);
  EXPECT_GT(first->y, page.y + 40);
  EXPECT_LT(first->y, page.y + 40 + 100);
  pump_until([] { return false; }, 700ms);
  ASSERT_TRUE(click_menu_entry(*w, "Split evenly"));
  ASSERT_TRUE(wait_reports("activated"));
  EXPECT_EQ(the("activated").value, "split");
  EXPECT_TRUE(pump_until([&] { return gtk::testing::popup_text(*w).empty(); }, 10s));

  // At the pointer, wherever it is; Escape closes it with no choice made.
  w->eval("popHere()");
  ASSERT_TRUE(wait_reports("popped"));
  ASSERT_TRUE(pump_until([&] { return !gtk::testing::popup_text(*w).empty(); }, 10s));
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  EXPECT_TRUE(pump_until([&] { return gtk::testing::popup_text(*w).empty(); }, 10s));
  EXPECT_EQ(reports.count("activated"), 1u);

  // A window that goes away with its popup open takes the popup along.
  w->eval("popHere()");
  ASSERT_TRUE(wait_reports("popped", 2));
  ASSERT_TRUE(pump_until([&] { return !gtk::testing::popup_text(*w).empty(); }, 10s));
  w->destroy();
  EXPECT_TRUE(pump_until([&] { return handle->window("main") == nullptr; }, 10s));
  pump_until([] { return false; }, 200ms);
}

}  // namespace
}  // namespace mirvak::shell
