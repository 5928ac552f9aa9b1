"""The watchdog of the e2e harness against the real binary: a command that holds the main
thread is caught while it holds it, with the main thread's stack, and the page's calls come
back once it lets go; a device call held in the device queue is a stall of the device lane
alone, never of the window's."""

import os
import pathlib
import tempfile
import time
import unittest

from bridge_test import closed_origin
from printer_test import StuckPrinter
from shell_harness import STALL_AFTER, PageLink, Sandbox, Shell, Watchdog, wait_until

PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title>
<script>LINK</script></head><body>till</body></html>"""


class WatchdogTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.records = tempfile.TemporaryDirectory()
        self.link = PageLink()
        self.link.pages["/"] = PAGE.replace("LINK", self.link.script())
        self.shell = Shell(self.sandbox, MIRVAK_POS_URL=self.link.url, MIRVAK_CLOUD_URL=closed_origin())
        self.shell.collect_output()
        self.watchdog = None
        self.fifo = None

    def watch(self, **stall_after):
        self.watchdog = Watchdog(self.link, self.shell, stall_after=stall_after, record_dir=self.records.name)
        self.assertTrue(wait_until(lambda: self.link.beat_counts["main"] >= 10, 90),
                        "the page never beat:\n" + self.sandbox.log_text())

    def tearDown(self):
        if self.fifo:
            self.release()
        if self.watchdog:
            self.watchdog.stop()
        self.shell.stop()
        self.link.close()
        self.records.cleanup()
        self.sandbox.cleanup()

    def release(self):
        """Opens the FIFO for reading, so the writer's open returns, and takes what it wrote."""
        fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.fifo = None
        got = []

        def line():
            try:
                got.append(os.read(fd, 65536))
            except BlockingIOError:
                pass
            return b"".join(got).endswith(b"\n")

        try:
            wait_until(line, 30)
        finally:
            os.close(fd)
        return b"".join(got)

    def test_a_command_blocked_on_the_main_thread_is_recorded_with_its_stack(self):
        self.watch()
        folder = self.link.call("crash_dir", watchdog=self.watchdog)
        self.assertTrue(folder["ok"], folder)
        # The crash log turns out to be a FIFO that nobody reads: writing an entry opens it and
        # waits there, on the main thread.
        self.fifo = pathlib.Path(folder["v"]) / "crashes.jsonl"
        os.mkfifo(self.fifo)
        held = self.link.submit("crash_log", {"args": {"kind": "js", "message": "held on purpose"}})

        # Once the window's heartbeat has gone unanswered past its time, the first check fails,
        # however far the recording has come.
        self.assertTrue(wait_until(lambda: time.monotonic() - self.link.last_beat()[1] > STALL_AFTER["window"] + 0.5,
                                   90), "the heartbeat went on")
        with self.assertRaises(AssertionError) as failed:
            self.watchdog.check()
        stall = self.watchdog.stall
        self.assertEqual(str(failed.exception), stall.message)
        self.assertIn("the window heartbeat call after #", stall.message)
        self.assertIn("(app_info) of page main got no answer for", stall.message)
        main = stall.message.split("\nmain thread:\n", 1)[1]
        # The main thread is caught inside the command, under the dispatcher.
        self.assertRegex(main, r"^Thread 1 ")
        self.assertIn("append_crash", main)
        self.assertIn("CommandTable::dispatch", main)
        # The file has every thread of the shell, then of its web and network processes.
        recorded = stall.path.read_text(encoding="utf-8")
        self.assertIn(stall.stacks, recorded)
        self.assertGreater(stall.stacks.count("\nThread "), 1)
        self.assertIn("WebKitWebProces", stall.message)
        self.assertIn("\nWebKitWebProces, ", recorded)

        beats = self.link.beat_counts["main"]
        line = self.release()
        self.assertIn(b'"message":"held on purpose"', line)
        self.assertTrue(self.link.result(held, 30)["ok"])
        self.assertTrue(wait_until(lambda: self.link.beat_counts["main"] > beats + 5, 30),
                        "the heartbeat did not come back")
        # What was recorded stays reported once the watchdog stops.
        self.watchdog.stop()
        with self.assertRaises(AssertionError):
            self.watchdog.check()

    def test_a_device_call_held_in_its_queue_is_a_stall_of_the_device_lane_alone(self):
        printer = StuckPrinter()
        self.addCleanup(printer.close)
        # Shorter than the print's connect time-out, so the drawer kick queued behind it stalls.
        self.watch(device=2.0)
        printed = self.link.submit("printer_print", {"payload": {
            "config": {"transport": "tcp", "host": "127.0.0.1", "port": printer.port},
            "receipt": {"header": ["Mirvak"], "title": "T1", "lines": [{"label": "Tea", "amount": "1.00"}],
                        "totals": [{"label": "Total", "amount": "1.00"}], "footer": ["thanks"]}}})
        self.assertTrue(wait_until(lambda: self.watchdog.stall, 60), "the watchdog never fired")
        stall = self.watchdog.stall
        self.assertIn("the device heartbeat call after #", stall.message)
        self.assertIn("(drawer_kick) of page main got no answer for", stall.message)
        # The window answered all the while.
        self.assertLess(self.watchdog.longest["window"], STALL_AFTER["window"])
        r = self.link.result(printed, 30)
        self.assertEqual((r["ok"], r["e"]), (False, f"tcp connect to 127.0.0.1:{printer.port} failed: connection timed out"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
