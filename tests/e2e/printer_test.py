"""Printing from the page of the real binary: printer_test reaches a network printer started by
the test on 127.0.0.1; a print that waits on a printer leaves the window answering while the
device call after it waits its turn; and the shell ends at once with prints still queued."""

import os
import signal
import socket
import threading
import time
import unittest

from bridge_test import ReportServer, closed_origin
from shell_harness import Sandbox, Shell, wait_until

PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title><script>
const S = window.__shell;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
const post = (kind, value) => fetch('/report', {
  method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ kind, value }) });
(async () => {
  const r = {};
  const tcp = (port) => ({ config: { transport: 'tcp', host: '127.0.0.1', port } });
  r.test = await settle(S.invoke('printer_test', tcp(PRINTER_PORT)));
  r.usb = await settle(S.invoke('printer_list_usb', {}));
  // A printer that takes no connection: the print waits its 5 s while other calls are answered;
  // the drawer kick sent after it waits its turn.
  const t0 = performance.now();
  const timed = (p) => settle(p).then((v) => ({ ...v, ms: performance.now() - t0 }));
  const waiting = timed(S.invoke('printer_test', tcp(STUCK_PORT)));
  const kick = timed(S.invoke('drawer_kick', { config: { ...tcp(DRAWER_PORT).config, has_cash_drawer: true } }));
  r.other = await settle(S.invoke('app_info', {}));
  r.otherMs = performance.now() - t0;
  r.waiting = await waiting;
  r.kick = await kick;
  await post('top', r);
})();
</script></head><body>till</body></html>"""

ESC_INIT, CENTRE, LEFT = b"\x1b@", b"\x1ba\x01", b"\x1ba\x00"
BOLD_ON, BOLD_OFF, LARGE, NORMAL = b"\x1bE\x01", b"\x1bE\x00", b"\x1d!\x11", b"\x1d!\x00"
END = b"\x1bd\x03\x1dV\x01"


def row(label, amount, width=42):
    text = label.encode() + b" " * (width - len(label.encode()) - len(amount.encode())) + amount.encode()
    assert len(text) == width
    return text + b"\n"


TEST_RECEIPT_MM80 = (
    ESC_INIT + CENTRE + BOLD_ON + b"Mirvak POS\nThermal printer test\n" + BOLD_OFF + b"\n" + LARGE + b"TEST\n" + NORMAL
    + b"-" * 42 + b"\n" + LEFT
    + row("Paneer Tikka", "\u20b9280") + row("Butter Naan \u00d7 2", "\u20b9120") + row("Masala Chai", "\u20b960")
    + b"-" * 42 + b"\n" + BOLD_ON
    + row("Subtotal", "\u20b9460") + row("GST 5%", "\u20b923") + row("TOTAL", "\u20b9483") + BOLD_OFF + b"\n"
    + CENTRE + "If you're reading this crisply,\nyour printer is wired up correctly.\n\n\u2014 Mirvak POS\n".encode()
    + END)


class FakePrinter:
    """Accepts one connection on 127.0.0.1 and keeps its bytes until the sender closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.data = b""
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            while chunk := conn.recv(4096):
                self.data += chunk
        self.closed.set()

    def close(self):
        self.sock.close()
        self.thread.join(5)


class StuckPrinter:
    """A listener whose accept queue is full: connections to it hang."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.1)

    def close(self):
        for s in self.fillers:
            s.close()
        self.sock.close()


class PrinterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.printer = FakePrinter()
        cls.drawer = FakePrinter()
        cls.stuck = StuckPrinter()
        page = (PAGE.replace("PRINTER_PORT", str(cls.printer.port)).replace("STUCK_PORT", str(cls.stuck.port))
                .replace("DRAWER_PORT", str(cls.drawer.port)))
        cls.server = ReportServer({"/": page})
        cloud = closed_origin()
        cls.shell = Shell(cls.sandbox, MIRVAK_POS_URL=cls.server.origin + "/", MIRVAK_CLOUD_URL=cloud)
        if not wait_until(lambda: "top" in cls.server.reports, 90):
            log = cls.sandbox.log_text()
            cls.tearDownClass()
            raise AssertionError("the page never reported:\n" + log)
        cls.top = cls.server.reports["top"]

    @classmethod
    def tearDownClass(cls):
        cls.shell.stop()
        cls.server.close()
        cls.printer.close()
        cls.drawer.close()
        cls.stuck.close()
        cls.sandbox.cleanup()

    def test_printer_test_sends_the_whole_test_receipt(self):
        self.assertEqual(self.top["test"], {"ok": True, "v": None})
        self.assertTrue(self.printer.closed.wait(5))
        self.assertEqual(self.printer.data, TEST_RECEIPT_MM80)

    def test_usb_listing_on_this_machine_is_empty(self):
        self.assertEqual(self.top["usb"], {"ok": True, "v": []})

    def test_the_window_answers_while_a_print_waits(self):
        self.assertTrue(self.top["other"]["ok"], self.top["other"])
        self.assertLess(self.top["otherMs"], 2000)
        waiting = self.top["waiting"]
        self.assertFalse(waiting["ok"], waiting)
        self.assertEqual(waiting["e"], f"tcp connect to 127.0.0.1:{self.stuck.port} failed: connection timed out")
        self.assertGreater(waiting["ms"], 4500)

    def test_a_drawer_kick_after_a_waiting_print_waits_its_turn(self):
        kick = self.top["kick"]
        self.assertEqual(kick["ok"], True, kick)
        self.assertGreaterEqual(kick["ms"], self.top["waiting"]["ms"])
        self.assertTrue(self.drawer.closed.wait(5))
        self.assertEqual(self.drawer.data, b"\x1bp\x00\x19\xfa")


EXIT_PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title><script>
const S = window.__shell;
for (const port of STUCK_PORTS)
  S.invoke('printer_test', { config: { transport: 'tcp', host: '127.0.0.1', port } }).catch(() => {});
S.invoke('app_info', {}).then(() => fetch('/report', {
  method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ kind: 'queued', value: true }) }));
</script></head><body>till</body></html>"""


class ExitWithQueuedPrintsTest(unittest.TestCase):
    """Prints to three printers that take no connection would need 15 s; the shell does not wait."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.stuck = [StuckPrinter() for _ in range(3)]
        ports = ", ".join(str(s.port) for s in self.stuck)
        self.server = ReportServer({"/": EXIT_PAGE.replace("STUCK_PORTS", f"[{ports}]")})
        self.shell = Shell(self.sandbox, MIRVAK_POS_URL=self.server.origin + "/", MIRVAK_CLOUD_URL=closed_origin())

    def tearDown(self):
        self.shell.stop()
        self.server.close()
        for stuck in self.stuck:
            stuck.close()
        self.sandbox.cleanup()

    def test_the_shell_ends_at_once_and_cleanly(self):
        self.assertTrue(wait_until(lambda: "queued" in self.server.reports, 90), self.sandbox.log_text())
        time.sleep(0.5)  # the first print is waiting on its connection by now
        started = time.monotonic()
        os.killpg(self.shell.proc.pid, signal.SIGTERM)
        code, _, err = self.shell.wait(20)
        self.assertEqual(code, 0, err)
        self.assertLess(time.monotonic() - started, 10, "the shell waited for the queued prints")


if __name__ == "__main__":
    unittest.main()
