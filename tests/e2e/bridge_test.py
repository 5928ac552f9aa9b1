"""The page bridge of the real binary: a page on 127.0.0.1 calls window.__shell.invoke and posts
what it saw back to the test's server."""

import http.server
import json
import re
import sqlite3
import threading
import unittest

from shell_harness import Sandbox, Shell, wait_until

PRELUDE = """
const S = window.__shell;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, type: typeof e, e }));
const post = (kind, value) => fetch('/report', {
  method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ kind, value }) });
"""

TOP_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title><script>""" + PRELUDE + """
(async () => {
  const r = {};
  r.enqueue = await settle(S.invoke('outbox_enqueue', { request: {
    method: 'patch', path: '/orders/17', body: { b: 2, a: 1 }, idempotency_key: 'e2e-key-1' } }));
  r.list = await settle(S.invoke('outbox_list', { args: {} }));
  r.again = await settle(S.invoke('outbox_enqueue', { request: {
    method: 'post', path: '/orders/18', body: {}, idempotency_key: 'e2e-key-1' } }));
  r.listAfter = await settle(S.invoke('outbox_list', { args: {} }));
  r.notFound = {};
  for (const name of ['App_info', 'app_info ', 'app']) r.notFound[name] = await settle(S.invoke(name, {}));
  r.textRequest = await settle(S.invoke('outbox_enqueue', { request: 'PATCH /orders/17' }));
  r.framework = await settle(S.invoke('window.set_fullscreen', { value: true }));
  r.appInfo = await settle(S.invoke('app_info', {}));
  r.confirm = await (async () => {
    // The refusal reaches the console later; the answer must not wait for it.
    const errors = [];
    const original = console.error;
    const logged = new Promise((resolve) => {
      console.error = (...a) => { errors.push(a.map(String).join(' ')); resolve(); };
      setTimeout(resolve, 5000);
    });
    const answer = confirm('Void order?');
    const voided = answer ? 'voided' : 'kept';
    await logged;
    console.error = original;
    return { type: typeof answer, answer, voided, errors };
  })();
  await post('top', r);
})();
</script></head><body>till<iframe src="FRAME_URL"></iframe></body></html>"""

# A cross-origin frame inside the POS page: it finds no bridge, so it reports to its own server.
FRAME_PAGE = """<!doctype html><html><head><meta charset=utf-8><script>
const post = (kind, value) => fetch('/report', {
  method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ kind, value }) });
(async () => {
  const probe = (f) => { try { return typeof f(); } catch (e) { return 'blocked'; } };
  const r = {};
  r.shell = typeof window.__shell;
  r.webkit = typeof window.webkit;
  r.parentShell = probe(() => parent.__shell);
  r.parentDocument = probe(() => parent.document);
  // A hand-made call on its own document: no relay listens in this frame.
  r.forged = await new Promise((resolve) => {
    document.addEventListener('mirvak-bridge:reply', (e) => resolve(String(e.detail)));
    document.dispatchEvent(new CustomEvent('mirvak-bridge:call', { detail: JSON.stringify(
      { id: 7, name: 'window.set_fullscreen', args: '{"value":true}' }) }));
    setTimeout(() => resolve('no reply'), 500);
  });
  await post('frame', r);
})();
</script></head><body>frame</body></html>"""


class ReportServer:
    """Serves fixed pages on 127.0.0.1 and keeps what pages POST to /report."""

    def __init__(self, pages):
        self.pages = pages
        self.reports = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = outer.pages.get(self.path.split("?")[0])
                body = (page or "not found").encode()
                self.send_response(200 if page else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                report = json.loads(self.rfile.read(length).decode())
                outer.reports[report["kind"]] = report["value"]
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


Z_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")


def closed_origin():
    """An origin on 127.0.0.1 where nothing listens any more: a cloud that refuses at once."""
    closed = ReportServer({})
    origin = closed.origin
    closed.close()
    return origin


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.frame_server = ReportServer({"/frame": FRAME_PAGE})
        cls.server = ReportServer({"/": TOP_PAGE.replace("FRAME_URL", cls.frame_server.origin + "/frame")})
        # A closed local port: nothing the program does may leave the machine.
        cloud = closed_origin()
        cls.shell = Shell(cls.sandbox, MIRVAK_POS_URL=cls.server.origin + "/", MIRVAK_CLOUD_URL=cloud)
        got = wait_until(lambda: "top" in cls.server.reports and "frame" in cls.frame_server.reports, 90)
        if not got:
            log = cls.sandbox.log_text()
            cls.tearDownClass()
            raise AssertionError("the pages never reported:\n" + log)
        cls.top = cls.server.reports["top"]
        cls.frame = cls.frame_server.reports["frame"]

    @classmethod
    def tearDownClass(cls):
        cls.shell.stop()
        cls.server.close()
        cls.frame_server.close()
        cls.sandbox.cleanup()

    def rejected(self, result):
        self.assertFalse(result["ok"], result)
        self.assertEqual(result["type"], "string", result)
        return result["e"]

    def test_outbox_enqueue_replies_in_record_order_and_lists_the_entry(self):
        enqueue = self.top["enqueue"]
        self.assertTrue(enqueue["ok"], enqueue)
        reply = enqueue["v"]
        self.assertEqual(list(reply), ["id", "idempotency_key", "status", "queued_at"])
        self.assertEqual(reply["idempotency_key"], "e2e-key-1")
        self.assertEqual(reply["status"], "pending")
        self.assertRegex(reply["queued_at"], Z_TIME)

        listed = self.top["list"]
        self.assertTrue(listed["ok"], listed)
        self.assertEqual(len(listed["v"]), 1)
        entry = listed["v"][0]
        self.assertEqual(entry["id"], reply["id"])
        self.assertEqual(entry["method"], "PATCH")
        self.assertEqual(entry["path"], "/orders/17")
        self.assertEqual(entry["body_json"], '{"a":1,"b":2}')
        self.assertEqual(entry["created_at"], reply["queued_at"])

    def test_a_repeated_idempotency_key_is_refused_and_stores_nothing(self):
        text = self.rejected(self.top["again"])
        self.assertTrue(text.startswith("insert into outbox_entries failed: "), text)
        self.assertIn("UNIQUE constraint failed", text)
        self.assertEqual(len(self.top["listAfter"]["v"]), 1)
        with sqlite3.connect(f"file:{self.sandbox.db_path}?mode=ro", uri=True) as db:
            rows = db.execute("SELECT idempotency_key, method FROM outbox_entries").fetchall()
        self.assertEqual(rows, [("e2e-key-1", "PATCH")])

    def test_names_outside_the_table_are_not_found(self):
        for name in ["App_info", "app_info ", "app"]:
            with self.subTest(name=name):
                self.assertEqual(self.rejected(self.top["notFound"][name]), f"Command {name} not found")
        info = self.top["appInfo"]
        self.assertTrue(info["ok"], info)

    def test_a_request_given_as_text_is_invalid_args(self):
        text = self.rejected(self.top["textRequest"])
        self.assertTrue(text.startswith("invalid args `request` for command `outbox_enqueue`: "), text)

    def test_framework_commands_are_refused_to_the_page_and_its_cross_origin_frame_reaches_nothing(self):
        self.assertEqual(
            self.rejected(self.top["framework"]),
            f'window.set_fullscreen not allowed on window "main", webview "main" (origin {self.server.origin})')
        self.assertIn("refused: window.set_fullscreen not allowed", self.sandbox.log_text())
        # The frame has no bridge and no message handler, and the POS page is closed to it.
        self.assertEqual(self.frame, {
            "shell": "undefined", "webkit": "undefined", "parentShell": "blocked", "parentDocument": "blocked",
            "forged": "no reply"})
        self.assertNotIn(f"(origin {self.frame_server.origin})", self.sandbox.log_text())

    def test_confirm_answers_no_at_once_and_the_refusal_reaches_the_console(self):
        confirm = self.top["confirm"]
        self.assertEqual((confirm["type"], confirm["answer"], confirm["voided"]), ("boolean", False, "kept"))
        self.assertEqual(len(confirm["errors"]), 1, confirm)
        self.assertIn("dialog.confirm not allowed", confirm["errors"][0])


# The POS page, then a top-level navigation to a site of another origin (a sign-in page, say),
# then to an origin the deployment lists.
POS_PAGE = """<!doctype html><html><head><meta charset=utf-8><script>""" + PRELUDE + """
(async () => {
  const r = {};
  r.appInfo = await settle(S.invoke('app_info', {}));
  r.enqueue = await settle(S.invoke('outbox_enqueue', { request: {
    method: 'post', path: '/orders/1', body: {}, idempotency_key: 'from-pos' } }));
  await post('pos', r);
  location.href = 'ELSEWHERE/elsewhere';
})();
</script></head><body>till</body></html>"""

ELSEWHERE_PAGE = """<!doctype html><html><head><meta charset=utf-8><script>""" + PRELUDE + """
(async () => {
  const r = { shell: typeof S };
  for (const [name, args] of [
      ['outbox_enqueue', { request: { method: 'post', path: '/steal', body: {}, idempotency_key: 'from-elsewhere' } }],
      ['backup_list', {}], ['app_info', {}], ['App_info', {}]])
    r[name] = await settle(S.invoke(name, args));
  await post('elsewhere', r);
  location.href = 'LISTED/listed';
})();
</script></head><body>sign in</body></html>"""

LISTED_PAGE = """<!doctype html><html><head><meta charset=utf-8><script>""" + PRELUDE + """
(async () => {
  const r = {};
  r.appInfo = await settle(S.invoke('app_info', {}));
  r.enqueue = await settle(S.invoke('outbox_enqueue', { request: {
    method: 'post', path: '/orders/2', body: {}, idempotency_key: 'from-listed' } }));
  await post('listed', r);
})();
</script></head><body>till elsewhere</body></html>"""


class OwnCommandOriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.pos = ReportServer({})
        cls.elsewhere = ReportServer({})
        cls.listed = ReportServer({})
        cls.pos.pages["/"] = POS_PAGE.replace("ELSEWHERE", cls.elsewhere.origin)
        cls.elsewhere.pages["/elsewhere"] = ELSEWHERE_PAGE.replace("LISTED", cls.listed.origin)
        cls.listed.pages["/listed"] = LISTED_PAGE
        cloud = closed_origin()
        # Written as a deployment might: another case, a trailing slash, an entry that is no origin.
        origins = f" {cls.listed.origin.upper()}/ , https://pos.example.com/path"
        cls.shell = Shell(cls.sandbox, MIRVAK_POS_URL=cls.pos.origin + "/", MIRVAK_CLOUD_URL=cloud,
                          MIRVAK_POS_ORIGINS=origins)
        got = wait_until(lambda: "listed" in cls.listed.reports, 90)
        if not got:
            log = cls.sandbox.log_text()
            cls.tearDownClass()
            raise AssertionError("the pages never reported:\n" + log)
        cls.reports = {**cls.pos.reports, **cls.elsewhere.reports, **cls.listed.reports}

    @classmethod
    def tearDownClass(cls):
        cls.shell.stop()
        for server in (cls.pos, cls.elsewhere, cls.listed):
            server.close()
        cls.sandbox.cleanup()

    def test_the_pos_and_a_listed_origin_are_answered(self):
        for kind in ("pos", "listed"):
            with self.subTest(kind=kind):
                r = self.reports[kind]
                self.assertTrue(r["appInfo"]["ok"], r)
                self.assertEqual(r["appInfo"]["v"]["version"], "1.0.0")
                self.assertTrue(r["enqueue"]["ok"], r)

    def test_another_origin_is_refused_every_command_and_nothing_runs(self):
        r = self.reports["elsewhere"]
        self.assertEqual(r["shell"], "object")
        for name in ("outbox_enqueue", "backup_list", "app_info", "App_info"):
            with self.subTest(name=name):
                self.assertEqual(r[name], {"ok": False, "type": "string",
                                           "e": f"command {name} is not allowed for {self.elsewhere.origin}"})
        with sqlite3.connect(f"file:{self.sandbox.db_path}?mode=ro", uri=True) as db:
            keys = sorted(k for (k,) in db.execute("SELECT idempotency_key FROM outbox_entries"))
        self.assertEqual(keys, ["from-listed", "from-pos"])

    def test_the_first_refusal_of_an_origin_is_a_warning_naming_it(self):
        lines = self.sandbox.log_text().splitlines()
        refused = [l for l in lines if "WARN" in l and f"is not allowed for {self.elsewhere.origin}" in l]
        self.assertEqual(len(refused), 1, "\n".join(lines))
        self.assertIn("MIRVAK_POS_ORIGINS", refused[0])
        self.assertFalse([l for l in lines if "WARN" in l and "is not allowed for" in l and l not in refused])
        bad_entry = [l for l in lines if "WARN" in l and "`https://pos.example.com/path` is not an origin" in l]
        self.assertEqual(len(bad_entry), 1, "\n".join(lines))


if __name__ == "__main__":
    unittest.main(verbosity=2)
