"""The watchdog of the e2e harness against the real binary: a command that holds the main
thread is caught while it holds it, with the main thread's stack, and the page's calls come
back once it lets go."""

import os
import pathlib
import tempfile
import unittest

from bridge_test import closed_origin
from shell_harness import PageLink, Sandbox, Shell, Watchdog, wait_until

PAGE = """<!doctype html><html><head><meta charset=utf-8><title>Test POS</title>
<script>LINK</script></head><body>till</body></html>"""


class HeldMainThreadTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.records = tempfile.TemporaryDirectory()
        self.link = PageLink()
        self.link.pages["/"] = PAGE.replace("LINK", self.link.script())
        self.shell = Shell(self.sandbox, MIRVAK_POS_URL=self.link.url, MIRVAK_CLOUD_URL=closed_origin())
        self.shell.collect_output()
        self.watchdog = Watchdog(self.link, self.shell, record_dir=self.records.name)
        self.fifo = None

    def tearDown(self):
        if self.fifo:
            self.release()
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
        self.assertTrue(wait_until(lambda: self.link.beat_counts["main"] >= 10, 90),
                        "the page never beat:\n" + self.sandbox.log_text())
        folder = self.link.call("crash_dir", watchdog=self.watchdog)
        self.assertTrue(folder["ok"], folder)
        # The crash log turns out to be a FIFO that nobody reads: writing an entry opens it and
        # waits there, on the main thread.
        self.fifo = pathlib.Path(folder["v"]) / "crashes.jsonl"
        os.mkfifo(self.fifo)
        held = self.link.submit("crash_log", {"args": {"kind": "js", "message": "held on purpose"}})

        self.assertTrue(wait_until(lambda: self.watchdog.stall, 90), "the watchdog never fired")
        stall = self.watchdog.stall
        with self.assertRaises(AssertionError) as failed:
            self.watchdog.check()
        self.assertEqual(str(failed.exception), stall.message)
        self.assertIn("got no answer for", stall.message)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
