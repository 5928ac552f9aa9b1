"""Crash safety of the outbox: a delivery cut off by kill -9 is delivered again after a restart."""

import datetime
import http.server
import json
import os
import signal
import sqlite3
import threading
import unittest
import uuid

from shell_harness import PageServer, Sandbox, Shell, wait_until


class FakeCloud:
    """Records every request; holds them unanswered while `hold` is set, else answers 200."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.hold = True
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_any(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode()
                with outer.lock:
                    outer.requests.append(
                        {
                            "method": self.command,
                            "path": self.path,
                            "key": self.headers.get_all("X-Idempotency-Key"),
                            "source": self.headers.get_all("X-Mirvak-Source"),
                            "body": body,
                        }
                    )
                    held = outer.hold
                if held:
                    outer.release.wait(120)
                    return
                reply = b'{"stored":true}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def received(self):
        with self.lock:
            return list(self.requests)

    def answer_from_now_on(self):
        with self.lock:
            self.hold = False
        self.release.set()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def stored_now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds")


class SyncCrashTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.page = PageServer()
        self.cloud = FakeCloud()
        self.shells = []

    def tearDown(self):
        for shell in self.shells:
            shell.stop()
        self.cloud.close()
        self.page.close()
        self.sandbox.cleanup()

    def start(self):
        shell = Shell(self.sandbox, MIRVAK_POS_URL=self.page.url, MIRVAK_CLOUD_URL=self.cloud.url)
        self.shells.append(shell)
        return shell

    def query(self, sql, *args):
        db = sqlite3.connect(self.sandbox.db_path, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def store_ready(self):
        if not self.sandbox.db_path.is_file():
            return False
        try:
            return self.query("SELECT COUNT(*) FROM schema_migrations")[0][0] >= 5
        except sqlite3.Error:
            return False

    def status_of(self, entry_id):
        rows = self.query("SELECT status, attempts FROM outbox_entries WHERE id = ?", entry_id)
        return rows[0] if rows else None

    def test_entry_cut_off_by_kill_is_delivered_again_with_its_key(self):
        first = self.start()
        self.assertTrue(wait_until(self.store_ready, 60), "the store never came up:\n" + self.sandbox.log_text())

        entry_id, key, now = str(uuid.uuid4()), str(uuid.uuid4()), stored_now()
        db = sqlite3.connect(self.sandbox.db_path, timeout=10)
        with db:
            db.execute(
                "INSERT INTO outbox_entries (id, idempotency_key, method, path, body_json, headers_json, "
                "created_at, status, next_attempt_at) VALUES (?, ?, 'POST', '/api/orders', ?, '{}', ?, 'pending', ?)",
                (entry_id, key, json.dumps({"total": 6.9, "lines": 2}), now, now),
            )
        db.close()

        # The daemon takes it and the cloud holds the delivery.
        self.assertTrue(wait_until(lambda: len(self.cloud.received()) >= 1, 30),
                        "no delivery reached the cloud:\n" + self.sandbox.log_text())
        self.assertEqual(self.status_of(entry_id)[0], "in_flight")

        os.killpg(first.proc.pid, signal.SIGKILL)
        first.proc.wait(timeout=10)
        self.assertEqual(first.proc.returncode, -signal.SIGKILL)
        self.assertEqual(self.status_of(entry_id)[0], "in_flight")

        self.cloud.answer_from_now_on()
        self.start()
        self.assertTrue(wait_until(lambda: self.status_of(entry_id)[0] == "synced", 60),
                        f"entry is {self.status_of(entry_id)} after the restart:\n" + self.sandbox.log_text())

        requests = self.cloud.received()
        self.assertEqual(len(requests), 2, requests)
        for r in requests:
            self.assertEqual(r["method"], "POST")
            self.assertEqual(r["path"], "/api/orders")
            self.assertEqual(r["key"], [key])
            self.assertEqual(r["source"], ["desktop-sync"])
            self.assertEqual(r["body"], '{"lines":2,"total":6.9}')
        attempts, response = self.query(
            "SELECT attempts, server_response FROM outbox_entries WHERE id = ?", entry_id)[0]
        self.assertEqual(attempts, 0)
        self.assertEqual(response, '{"stored":true}')
        self.assertIn("returned 1 interrupted in-flight outbox entries to pending", self.sandbox.log_text())


if __name__ == "__main__":
    unittest.main()
