"""The shell as a real process: start-up, fatal errors and the single instance."""

import os
import signal
import sqlite3
import stat
import unittest

from shell_harness import PageServer, Sandbox, Shell, utc_today, wait_until, window_ids


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.shells = []
        self.server = PageServer()

    def tearDown(self):
        for shell in self.shells:
            shell.stop()
        self.server.close()
        self.sandbox.cleanup()

    def start(self, *args, **env):
        shell = Shell(self.sandbox, args, **env)
        self.shells.append(shell)
        return shell

    def test_first_start_opens_the_store_logs_and_shows_the_page(self):
        shell = self.start(MIRVAK_POS_URL=f"  {self.server.url}\n ")
        self.assertTrue(wait_until(lambda: "/" in self.server.requests, 60),
                        "the page was never asked for: " + self.sandbox.log_text())
        self.assertTrue(shell.alive())
        self.assertTrue(wait_until(lambda: window_ids("Mirvak POS", shell.proc.pid), 20), "no window titled Mirvak POS")

        self.assertTrue(self.sandbox.db_path.is_file())
        with sqlite3.connect(self.sandbox.db_path) as db:
            versions = [r[0] for r in db.execute("SELECT version FROM schema_migrations ORDER BY version")]
            device = db.execute("SELECT device_id FROM device_state WHERE id = 1").fetchone()[0]
        self.assertEqual(versions, [1, 2, 3, 4, 5])

        log = self.sandbox.log_text()
        expected_in_order = [
            "INFO mirvak_pos_desktop::logger: file logger initialised — writing to "
            + str(self.sandbox.log_dir),
            f"INFO mirvak_pos_desktop: startup: logs at {self.sandbox.log_path}",
            f"INFO mirvak_pos_desktop: Mirvak POS — loading renderer from {self.server.url}\n",
            "INFO mirvak_pos_desktop::db: opening local database at " + str(self.sandbox.db_path),
            "INFO mirvak_pos_desktop::db: applying migration 1: outbox_entries",
            "INFO mirvak_pos_desktop::db: applying migration 5: bootstrap_done",
            f"INFO mirvak_pos_desktop: device id: {device}",
            "INFO mirvak_pos_desktop: updater install window: 03:00:00..09:00:00",
        ]
        position = 0
        for line in expected_in_order:
            found = log.find(line, position)
            self.assertGreaterEqual(found, 0, f"{line!r} missing or out of order in:\n{log}")
            position = found + len(line)

    def test_second_launch_exits_zero_and_the_first_keeps_running(self):
        first = self.start(MIRVAK_POS_URL=self.server.url)
        self.assertTrue(wait_until(lambda: "/" in self.server.requests, 60))
        second = self.start("--some-arg", MIRVAK_POS_URL=self.server.url)
        code, _, err = second.wait(60)
        self.assertEqual(code, 0, err)
        self.assertTrue(first.alive())
        # The second copy went through its own start-up into the same day's log.
        self.assertEqual(self.sandbox.log_text().count("startup: logs at"), 2)
        self.assertEqual(len(window_ids("Mirvak POS", first.proc.pid)), 1)
        self.assertEqual(window_ids("Mirvak POS", second.proc.pid), [])

    def test_a_runtime_folder_open_to_others_is_passed_over_and_a_second_launch_still_hands_over(self):
        shared = self.sandbox.root / "shared-runtime"
        shared.mkdir()
        shared.chmod(0o755)
        tmp = self.sandbox.root / "tmp"
        tmp.mkdir()
        fallback = tmp / f"mirvak-runtime-{os.geteuid()}"
        env = dict(MIRVAK_POS_URL=self.server.url, XDG_RUNTIME_DIR=str(shared), TMPDIR=str(tmp))

        first = self.start(**env)
        self.assertTrue(wait_until(lambda: "/" in self.server.requests, 60),
                        "the page was never asked for: " + self.sandbox.log_text())
        self.assertTrue(first.alive())
        warning = (f"WARN mirvak_pos_desktop::shell: XDG_RUNTIME_DIR {shared} is not usable "
                   f"(open to other users, mode 0755); using {fallback} instead")
        self.assertIn(warning, self.sandbox.log_text())
        self.assertEqual(stat.S_IMODE(fallback.stat().st_mode), 0o700)
        self.assertTrue(list(fallback.glob("*.sock")), "no instance socket in the fallback folder")
        self.assertEqual([p for p in shared.iterdir() if p.suffix in (".sock", ".lock")], [])

        second = self.start("--some-arg", **env)
        code, _, err = second.wait(60)
        self.assertEqual(code, 0, err)
        self.assertTrue(first.alive())
        log = self.sandbox.log_text()
        self.assertEqual(log.count("another instance is running; handed over to it"), 1, log)
        self.assertEqual(log.count(warning), 2, log)
        self.assertEqual(len(window_ids("Mirvak POS", first.proc.pid)), 1)
        self.assertEqual(window_ids("Mirvak POS", second.proc.pid), [])

    def test_the_libraries_warnings_reach_the_daily_log(self):
        # A broken user style sheet makes GTK itself warn while the window system starts.
        css = self.sandbox.config_home / "gtk-3.0" / "gtk.css"
        css.parent.mkdir(parents=True)
        css.write_text("this is { not css\n")
        shell = self.start(MIRVAK_POS_URL=self.server.url)
        self.assertTrue(wait_until(lambda: "/" in self.server.requests, 60), self.sandbox.log_text())
        self.assertTrue(wait_until(lambda: "WARN gtk: Theme parsing error: gtk.css:1:" in self.sandbox.log_text(), 20),
                        self.sandbox.log_text())
        os.kill(shell.proc.pid, signal.SIGTERM)
        code, _, err = shell.wait(30)
        self.assertEqual(code, 0, err)
        self.assertNotIn("Theme parsing error", err)  # the log holds it, not only standard error

    def test_data_folder_that_cannot_be_made_is_fatal(self):
        blocker = self.sandbox.root / "not-a-folder"
        blocker.write_text("x")
        shell = self.start(MIRVAK_DATA_DIR=str(blocker / "sub"))
        code, _, err = shell.wait(60)
        self.assertEqual(code, 1)
        self.assertIn("Mirvak POS — Local database initialisation failed", err)
        log = self.sandbox.log_text()
        self.assertIn("ERROR mirvak_pos_desktop: local database init failed: could not create data dir", log)
        self.assertIn("ERROR mirvak_pos_desktop::startup_error: startup failure [Local database "
                      "initialisation failed]: Mirvak POS can't start because", log)
        self.assertTrue(log.rstrip("\n").endswith(f"include the log file at:\n{self.sandbox.log_path}"), log)

    def test_without_a_file_logger_the_box_says_log_path_unavailable(self):
        blocker = self.sandbox.root / "not-a-folder"
        blocker.write_text("x")
        shell = self.start(MIRVAK_DATA_DIR=str(blocker / "sub"), XDG_DATA_HOME=str(blocker / "xdg"))
        code, _, err = shell.wait(60)
        self.assertEqual(code, 1)
        self.assertIn("[startup] file logger init failed: creating log dir", err)
        self.assertIn("startup failure [Local database initialisation failed]", err)
        self.assertIn("include the log file at:\n(log path unavailable)", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
