"""The paths on which page calls were seen to go unanswered, each run in a loop against the real
binary while the page keeps a heartbeat that the watchdog watches: a drain of the outbox while
the mDNS daemon goes away and comes back, a customer display page that navigates itself to a
data: address, and twenty prints to a printer that never accepts. A call of the window's
heartbeat unanswered for 5 s, or of the device heartbeat for 20 s (shell_harness.STALL_AFTER),
fails the run with the shell's main-thread stack.

CI runs a short version. A soak by hand, under load:
  MIRVAK_SOAK_ITERATIONS=50 MIRVAK_SOAK_STRESS=4 /work/tools/mtest build -R e2e_stall_loops
(iterations of each path; MIRVAK_SOAK_STRESS=N runs `nice stress-ng --cpu N` alongside)."""

import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from bridge_test import closed_origin
from printer_test import StuckPrinter
from shell_harness import HEARTBEAT, PageLink, Sandbox, Shell, Watchdog, wait_until
from sync_crash_test import FakeCloud

# The bus and responder configurations of the mDNS test; it names its helper binary on import.
sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "lan"))
os.environ.setdefault("MIRVAK_LAN_HELPER", "")
from mdns_test import AVAHI_CONFIG, DBUS_CONFIG  # noqa: E402

ITERATIONS = int(os.environ.get("MIRVAK_SOAK_ITERATIONS", "0"))
STRESS = int(os.environ.get("MIRVAK_SOAK_STRESS", "0"))


def iterations(short):
    return ITERATIONS or short


PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title>
<script>LINK</script></head><body>till</body></html>"""


class Load:
    """stress-ng on the CPUs for as long as a class runs, when MIRVAK_SOAK_STRESS asks for it."""

    def __init__(self):
        self.proc = None
        if STRESS:
            self.proc = subprocess.Popen(["nice", "stress-ng", "--cpu", str(STRESS), "--quiet"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class WatchedShell(unittest.TestCase):
    """One shell for the class, its main page linked to the test and watched."""

    heartbeat = HEARTBEAT

    @classmethod
    def setUpClass(cls):
        cls.load = Load()
        cls.sandbox = Sandbox()
        cls.link = PageLink()
        cls.link.pages["/"] = PAGE.replace("LINK", cls.link.script(heartbeat=cls.heartbeat))
        cls.link.pages.update(cls.pages_for(cls.link))
        cls.shell = Shell(cls.sandbox, MIRVAK_POS_URL=cls.link.url, MIRVAK_CLOUD_URL=closed_origin())
        cls.shell.collect_output()
        cls.watchdog = Watchdog(cls.link, cls.shell)
        if not wait_until(lambda: cls.link.beat_counts["main"] >= 3, 90):
            log = cls.sandbox.log_text()
            cls.tearDownClass()
            raise AssertionError("the page never beat:\n" + log)

    @classmethod
    def pages_for(cls, link):
        return {}

    @classmethod
    def tearDownClass(cls):
        # A stall that no test has reported (seen after the last test's own check) fails the class.
        cls.watchdog.stop()
        try:
            if not cls.watchdog.reported:
                cls.watchdog.check()
        finally:
            print(f"{cls.__name__}: the longest wait for a heartbeat answer: {cls.watchdog.summary()}",
                  file=sys.stderr)
            cls.shell.stop()
            cls.link.close()
            cls.load.stop()
            cls.sandbox.cleanup()

    def tearDown(self):
        self.watchdog.check()

    def call(self, name, args=None, timeout=60.0):
        return self.link.call(name, args, timeout=timeout, watchdog=self.watchdog)

    def answered(self, name, args=None):
        r = self.call(name, args)
        self.assertTrue(r["ok"], (name, r))
        return r.get("v")


class MdnsDaemon:
    """A private system bus and an avahi-daemon on it. The responder has a network and mount
    namespace of its own (loopback only, its own /run), so it touches no other daemon and no
    traffic leaves the machine; the shell reaches it through the bus socket."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.bus_path = os.path.join(self.dir.name, "system_bus")
        self.address = "unix:path=" + self.bus_path
        files = (("bus.conf", DBUS_CONFIG.format(path=self.bus_path)),
                 ("avahi.conf", AVAHI_CONFIG.format(host="mirvak-test-host", interface="lo")))
        for name, text in files:
            pathlib.Path(self.dir.name, name).write_text(text)
        self.bus = self.responder = None

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)

    def start(self):
        if not self.bus:
            if os.path.exists(self.bus_path):
                os.unlink(self.bus_path)
            self.bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile",
                                         "--config-file=" + os.path.join(self.dir.name, "bus.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_until(lambda: os.path.exists(self.bus_path), 20):
                raise AssertionError("the system bus did not come up")
        if not self.responder:
            conf = os.path.join(self.dir.name, "avahi.conf")
            self.responder = subprocess.Popen(
                ["unshare", "-n", "-m", "sh", "-c",
                 "ip link set lo up && ip link set lo multicast on && mount -t tmpfs tmpfs /run && "
                 "mkdir /run/avahi-daemon && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + conf],
                env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_until(self.answers, 30, 0.2):
                raise AssertionError("avahi-daemon did not come up")

    def answers(self):
        r = subprocess.run(["avahi-browse", "-a", "-t", "-p"], env=self.env(), capture_output=True, timeout=30)
        return r.returncode == 0

    @staticmethod
    def _end(proc, sig):
        if proc and proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def kill_responder(self, sig=signal.SIGKILL):
        self._end(self.responder, sig)
        self.responder = None

    def kill_bus(self, sig=signal.SIGKILL):
        self.kill_responder(sig)
        self._end(self.bus, sig)
        self.bus = None

    def stop(self):
        self.kill_bus(signal.SIGTERM)
        self.dir.cleanup()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("avahi-daemon"),
                     "needs root (namespaces) and avahi-daemon")
class DrainWhileMdnsGoesAwayTest(unittest.TestCase):
    """One shell per iteration, advertised on a live responder and given a backlog; while the
    sync daemon drains it, the responder (or its whole bus) goes away and comes back."""

    heartbeat = dict(HEARTBEAT, window=HEARTBEAT["window"] + (("outbox_stats", {}), ("lan_info", {})))
    backlog = 15

    @classmethod
    def setUpClass(cls):
        cls.load = Load()
        cls.cloud = FakeCloud()
        cls.cloud.answer_from_now_on()
        cls.mdns = MdnsDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.mdns.stop()
        cls.cloud.close()
        cls.load.stop()

    @staticmethod
    def undelivered(sandbox):
        db = sqlite3.connect(sandbox.db_path, timeout=10)
        try:
            return db.execute("SELECT COUNT(*) FROM outbox_entries WHERE status != 'synced'").fetchone()[0]
        finally:
            db.close()

    def drain_while(self, n, kill):
        sandbox = Sandbox()
        link = PageLink()
        link.pages["/"] = PAGE.replace("LINK", link.script(heartbeat=self.heartbeat))
        self.mdns.start()
        shell = Shell(sandbox, MIRVAK_POS_URL=link.url, MIRVAK_CLOUD_URL=self.cloud.url,
                      DBUS_SYSTEM_BUS_ADDRESS=self.mdns.address)
        shell.collect_output()
        watchdog = Watchdog(link, shell)
        try:
            self.assertTrue(wait_until(lambda: "mDNS: advertised" in sandbox.log_text(), 60), sandbox.log_text())
            self.assertTrue(wait_until(lambda: link.beat_counts["main"] >= 3, 60), "the page never beat")
            keys = [f"soak-{n}-{i}-{uuid.uuid4()}" for i in range(self.backlog)]
            for key in keys:
                r = link.call("outbox_enqueue", {"request": {"method": "post", "path": "/api/orders",
                                                             "body": {"k": key}, "idempotency_key": key}},
                              watchdog=watchdog)
                self.assertTrue(r["ok"], r)

            time.sleep(1.0)
            watchdog.note(kill.__name__)
            kill()
            self.assertTrue(wait_until(lambda: "the responder connection failed" in sandbox.log_text()
                                       or watchdog.stall, 30), sandbox.log_text())
            time.sleep(2.0)
            watchdog.check()
            watchdog.note("starting the mDNS daemon again")
            self.mdns.start()
            watchdog.note("the mDNS daemon is back")

            def drained():
                watchdog.check()
                return self.undelivered(sandbox) == 0
            self.assertTrue(wait_until(drained, 90, 0.5), "the backlog did not drain:\n" + sandbox.log_text())
            self.assertLessEqual(set(keys), {r["key"][0] for r in self.cloud.received() if r["key"]})
            # The page is still there and answering.
            beats = link.beat_counts["main"]
            self.assertTrue(wait_until(lambda: link.beat_counts["main"] > beats + 3 or watchdog.stall, 30))
            watchdog.check()
        finally:
            watchdog.stop()
            print(f"{self.id()} #{n}: the longest wait for a heartbeat answer: {watchdog.summary()}",
                  file=sys.stderr)
            if watchdog.stall:
                print(watchdog.stall.message, file=sys.stderr)
            shell.stop()
            link.close()
            sandbox.cleanup()
        watchdog.check()

    def test_a_drain_while_the_responder_goes_away_leaves_every_call_answered(self):
        for n in range(iterations(1)):
            with self.subTest(iteration=n):
                self.drain_while(n, self.mdns.kill_responder)

    # The web views' processes hold the system bus too and end with it: the window loads its
    # page again.
    def test_a_drain_while_the_system_bus_goes_away_leaves_every_call_answered(self):
        for n in range(iterations(1)):
            self.drain_while(n, self.mdns.kill_bus)


# The display page keeps a heartbeat of its own (calls in flight when the window closes), reports
# that its call came back, then tries to go to a data: address. The engine may refuse that (it
# does by default): the page then stays and reports so. On the data: page, an opaque origin,
# a call is refused, and the refusal is its answer.
DISPLAY_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>display</title>
<script>LINK</script><script>
(async () => {
  const n = new URLSearchParams(location.search).get('n');
  const { report, settle } = window.__link;
  const first = await settle(window.__shell.invoke('app_info', {}));
  await report('display-' + n, { appInfo: first.ok });
  location.href = 'data:text/html;charset=utf-8,' + encodeURIComponent(DATA_PAGE.replaceAll('@N@', n));
  setTimeout(async () => {
    const again = await settle(window.__shell.invoke('app_info', {}));
    report('stayed-' + n, { href: location.href, appInfo: again.ok });
  }, 1000);
})();
const DATA_PAGE = `<!doctype html><meta charset=utf-8><body>data<script>
(async () => {
  const post = (kind, value) => fetch('ORIGIN/report', {
    method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ kind, value }) });
  const S = window.__shell;
  const r = { shell: typeof S, origin: String(self.origin) };
  await post('data-sent-@N@', r);
  if (S) r.call = await S.invoke('app_info', {}).then(() => ({ ok: true }), (e) => ({ ok: false, e: String(e) }));
  await post('data-@N@', r);
})();
<\\/script>`;
</script></head><body>display</body></html>"""


class CustomerDisplayLoopTest(WatchedShell):
    @classmethod
    def pages_for(cls, link):
        return {"/customer-display": DISPLAY_PAGE.replace("LINK", link.script("display")).replace("ORIGIN", link.origin)}

    def where_the_display_went(self, n):
        """"data" with the data: page's report, or "stayed" with the display page's."""
        def either():
            for kind in (f"data-{n}", f"stayed-{n}"):
                if kind in self.link.reports:
                    return kind.split("-")[0], self.link.reports[kind]
            self.watchdog.check()
            return None
        got = wait_until(either, 60)
        if not got and f"data-sent-{n}" in self.link.reports:
            self.fail(f"the data: page's call got no answer: {self.link.reports[f'data-sent-{n}']}")
        self.assertTrue(got, f"the display page of iteration {n} went quiet; reports {sorted(self.link.reports)}")
        return got

    def test_a_display_that_navigates_to_data_leaves_every_call_answered(self):
        for n in range(iterations(3)):
            with self.subTest(iteration=n):
                self.addCleanup(self.link.call, "display_close")
                self.assertIsNone(self.answered("display_open", {"args": {
                    "path": f"/customer-display?n={n}", "fullscreen": n % 2 == 0}}))
                self.assertEqual(self.link.wait_report(f"display-{n}", 60, self.watchdog), {"appInfo": True})
                where, report = self.where_the_display_went(n)
                if where == "data":
                    self.assertEqual(report["origin"], "null", report)
                    if report["shell"] == "object":
                        self.assertFalse(report["call"]["ok"], report)
                else:
                    self.assertEqual(report, {"href": f"{self.link.origin}/customer-display?n={n}", "appInfo": True})
                # The main page's calls while the display shows whichever page.
                self.assertIs(self.answered("display_is_open"), True)
                self.assertTrue(self.answered("display_list_monitors"))
                self.assertIsNone(self.answered("display_open", {"args": {}}))
                self.answered("app_info")
                self.answered("outbox_stats")
                # Closed while its own heartbeat may have a call in flight.
                self.assertIsNone(self.answered("display_close"))
                self.assertTrue(wait_until(lambda: self.answered("display_is_open") is False, 30))


RECEIPT = {"header": ["Mirvak"], "title": "T1", "lines": [{"label": "Tea", "amount": "1.00"}],
           "totals": [{"label": "Total", "amount": "1.00"}], "footer": ["thanks"]}


class StuckPrinterLoopTest(WatchedShell):
    def test_twenty_prints_to_a_printer_that_never_accepts_leave_the_page_answered(self):
        printer = StuckPrinter()
        self.addCleanup(printer.close)
        payload = {"payload": {"config": {"transport": "tcp", "host": "127.0.0.1", "port": printer.port},
                               "receipt": RECEIPT}}
        expected = f"tcp connect to 127.0.0.1:{printer.port} failed: connection timed out"
        for n in range(iterations(1)):
            with self.subTest(iteration=n):
                beats = self.link.beat_counts["main"]
                calls = [self.link.submit("printer_print", payload) for _ in range(20)]
                # The first print spends a connect time-out of 5 s and the others are answered
                # with its failure; the device heartbeat, queued behind them, fails the run if
                # they each spend their own (STALL_AFTER["device"]).
                results = [self.link.result(c, 20 * 5 + 30, self.watchdog) for c in calls]
                self.assertEqual([(r["ok"], r.get("e")) for r in results], [(False, expected)] * 20)
                # The window answered meanwhile.
                self.assertGreater(self.link.beat_counts["main"], beats)


if __name__ == "__main__":
    unittest.main(verbosity=2)
