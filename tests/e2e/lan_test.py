"""The LAN hub in the real binary: started by the setup hook after the connectivity probe, it
takes an order that the page posts to 127.0.0.1:4567, and the page reads it back through
outbox_list."""

import json
import re
import socket
import unittest

from bridge_test import ReportServer, closed_origin
from shell_harness import Sandbox, Shell, wait_until

PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title><script>
const S = window.__shell;
const post = (kind, value) => fetch('/report', {
  method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ kind, value }) });
(async () => {
  const r = { attempts: 0 };
  for (; r.attempts < 100; r.attempts++) {
    try {
      const res = await fetch('http://127.0.0.1:4567/orders', { method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ idempotency_key: 'lan-e2e-1', table: 4, lines: [{ b: 2, a: 1 }] }) });
      r.status = res.status;
      r.reply = await res.json();
      break;
    } catch (e) {
      r.error = String(e);
      await new Promise((ok) => setTimeout(ok, 200));
    }
  }
  r.list = await S.invoke('outbox_list', { args: {} });
  r.info = await S.invoke('lan_info', {});
  await post('lan', r);
})();
</script></head><body>till</body></html>"""


# For a run whose port is held: the commands answer all the same.
COMMANDS_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title><script>
const S = window.__shell;
(async () => {
  const r = {};
  r.info = await S.invoke('lan_info', {});
  r.list = await S.invoke('outbox_list', { args: {} });
  await fetch('/report', { method: 'POST', headers: { 'Content-Type': 'text/plain' },
    body: JSON.stringify({ kind: 'commands', value: r }) });
})();
</script></head><body>till</body></html>"""


class LanE2eTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.shell = None
        self.server = None
        self.holder = None

    def start(self, page):
        self.server = ReportServer({"/": page})
        cloud = closed_origin()
        self.shell = Shell(self.sandbox, MIRVAK_POS_URL=self.server.origin + "/", MIRVAK_CLOUD_URL=cloud)

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        if self.server:
            self.server.close()
        if self.holder:
            self.holder.close()
        self.sandbox.cleanup()

    def test_a_held_port_is_warned_and_commands_keep_working(self):
        self.holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Earlier runs' closed connections may linger on the port; a listener still holds it.
        self.holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.holder.bind(("127.0.0.1", 4567))
        self.holder.listen(1)
        self.start(COMMANDS_PAGE)
        self.assertTrue(wait_until(lambda: "commands" in self.server.reports, 90),
                        "the page never reported:\n" + self.sandbox.log_text())
        r = self.server.reports["commands"]
        self.assertEqual(r["info"]["port"], 4567)
        self.assertEqual(r["list"], [])
        self.assertTrue(wait_until(lambda: "LAN server failed to bind: " in self.sandbox.log_text(), 30))
        log = self.sandbox.log_text()
        self.assertIn("LAN server failed to bind: Address already in use", log)
        self.assertNotIn("LAN server listening", log)
        self.assertNotIn("mDNS", log)

    def test_an_order_posted_over_the_lan_is_listed_by_the_page(self):
        self.start(PAGE)
        self.assertTrue(wait_until(lambda: "lan" in self.server.reports, 90),
                        "the page never reported:\n" + self.sandbox.log_text())
        r = self.server.reports["lan"]
        self.assertEqual(r.get("status"), 202, r)
        self.assertEqual(list(r["reply"]), ["id", "idempotencyKey", "queued", "queuedAt", "status"])
        self.assertEqual(r["reply"]["idempotencyKey"], "lan-e2e-1")
        entries = [e for e in r["list"] if e["id"] == r["reply"]["id"]]
        self.assertEqual(len(entries), 1, r["list"])
        self.assertEqual(entries[0]["method"], "POST")
        self.assertEqual(entries[0]["path"], "/api/orders")
        self.assertEqual(entries[0]["idempotency_key"], "lan-e2e-1")
        self.assertEqual(json.loads(entries[0]["body_json"]),
                         {"lines": [{"a": 1, "b": 2}], "table": 4})
        self.assertEqual(r["info"]["port"], 4567)
        self.assertEqual(list(r["info"]), ["port", "device_id", "restaurant_id", "lan_ip", "mdns_hostname",
                                           "health_url"])

        log = self.sandbox.log_text()
        probe = log.find("connectivity probe started")
        listening = log.find("LAN server listening on 0.0.0.0:4567")
        self.assertGreater(probe, -1, log)
        self.assertGreater(listening, probe, log)
        # Without a responder on the bus the advertisement is only warned about.
        self.assertTrue(re.search(r"mDNS: advertised 'Mirvak Register [0-9a-f]{8}'|mDNS advertise failed: ", log), log)


if __name__ == "__main__":
    unittest.main()
