"""The main window, its kiosk events and close requests, window state and autostart, with the
real binary under the test display, driven through the page bridge."""

import json
import os
import signal
import subprocess
import time
import unittest
import urllib.parse

from bridge_test import closed_origin
from shell_harness import FakeTray, PageServer, Sandbox, Shell, wait_until, window_ids

# The page reports to the server it came from: GET /r/<tag>/<json>.
PAGE = """<html><head><title>Test POS</title><script>
const report = (tag, v) => fetch('/r/' + tag + '/' + encodeURIComponent(JSON.stringify(v))).catch(() => {});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (pred) => { for (let i = 0; i < 200 && !pred(); i++) await sleep(50); return pred(); };
window.addEventListener('DOMContentLoaded', async () => {
  const shell = window.__shell;
  if (!shell) { report('error', 'no bridge'); return; }
  const loads = Number(sessionStorage.getItem('loads') || '0') + 1;
  sessionStorage.setItem('loads', String(loads));
  report('loaded', loads);
  const seen = [];
  await shell.listen('kiosk:fullscreen', (e) => seen.push(e.payload));
  await shell.listen('kiosk:close-requested', (e) => report('close', e.payload));
  const mode = new URLSearchParams(location.search).get('mode');
  try {
    if (mode === 'kiosk' && loads === 1) {
      await sleep(1500);  // the start-up resizes settle
      const m1 = seen.length;
      const a = await shell.invoke('toggle_kiosk');
      await until(() => seen.length > m1);
      await sleep(300);
      const m2 = seen.length;
      const b = await shell.invoke('toggle_kiosk');
      await until(() => seen.length > m2);
      await sleep(300);
      // Awaited: the reload below would cancel a report still on its way.
      await report('kiosk', { a, b, after1: seen.slice(m1, m2), after2: seen.slice(m2) });
      report('reload', await shell.invoke('reload_pos'));
    } else if (mode === 'fullscreen' && loads === 1) {
      await sleep(1000);
      report('fullscreen', await shell.invoke('toggle_kiosk'));
    }
    report('ready', loads);
  } catch (e) {
    report('error', String(e));
  }
});
</script></head><body>till</body></html>"""


def visible_windows(name):
    """Mapped X windows whose title is exactly `name`."""
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                            capture_output=True, text=True)
    return [line for line in result.stdout.split() if line]


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.shells = []
        self.trays = []
        self.server = PageServer(PAGE)

    def tearDown(self):
        for shell in self.shells:
            shell.stop()
        for tray in self.trays:
            tray.stop()
        self.server.close()
        self.sandbox.cleanup()

    def start(self, mode, *args):
        shell = Shell(self.sandbox, args, MIRVAK_POS_URL=f"{self.server.url}?mode={mode}")
        self.shells.append(shell)
        return shell

    def reports(self, tag):
        out = []
        for path in list(self.server.requests):
            prefix = f"/r/{tag}/"
            if path.startswith(prefix):
                out.append(json.loads(urllib.parse.unquote(path[len(prefix):])))
        return out

    def wait_report(self, tag, count=1, timeout=60):
        found = wait_until(lambda: len(self.reports(tag)) >= count, timeout)
        self.assertTrue(found, f"no {tag!r} report; got {self.server.requests}\n{self.sandbox.log_text()}")
        self.assertEqual(self.reports("error"), [])
        return self.reports(tag)

    def main_window(self):
        ids = wait_until(lambda: visible_windows("Mirvak POS"), 30)
        self.assertEqual(len(ids), 1, "not one visible window titled Mirvak POS")
        return ids[0]

    def activate(self, window):
        def active():
            return subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                  text=True).stdout.strip() == window
        # A busy window manager can drop an activation; the key would then go nowhere.
        for _ in range(3):
            subprocess.run(["xdotool", "windowactivate", window], capture_output=True, timeout=10)
            if wait_until(active, 5):
                break
        self.assertTrue(active(), f"window {window} could not be made active")

    def key(self, window, keys):
        self.activate(window)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=10)

    def open_about_box(self, window):
        # F10 opens the app menu's first submenu; Down selects its first item, About.
        self.key(window, "F10")
        for key in ("Down", "Return"):
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, timeout=10)
        self.assertTrue(wait_until(lambda: visible_windows("About Mirvak POS"), 15), "the About box did not open")

    def test_kiosk_toggle_close_requests_and_reload_through_the_bridge(self):
        shell = self.start("kiosk")
        kiosk = self.wait_report("kiosk")[0]
        self.assertIs(kiosk["a"], True)
        self.assertIs(kiosk["b"], False)
        # Each change is followed by "kiosk:fullscreen" with the same value.
        self.assertTrue(kiosk["after1"] and all(v is True for v in kiosk["after1"]), kiosk)
        self.assertTrue(kiosk["after2"] and all(v is False for v in kiosk["after2"]), kiosk)

        # reload_pos loaded the page again. Its null reply races the unload of the page that
        # asked, so it is checked only when it got through.
        self.assertEqual(self.wait_report("loaded", 2), [1, 2])
        self.assertIn(self.reports("reload"), ([], [None]))
        # The first page reports ready only when its reload reply got through before it unloaded.
        self.assertTrue(wait_until(lambda: 2 in self.reports("ready"), 60), self.server.requests)
        self.assertIn(self.reports("ready"), ([2], [1, 2]))
        self.assertEqual(self.reports("error"), [])

        # Alt+F4 through the window manager: refused, reported once per attempt.
        window = self.main_window()
        for attempt in (1, 2):
            # The window manager now and then lets a key press go by; each is pressed again
            # until it is reported (the count below shows none was reported twice).
            for _ in range(3):
                self.key(window, "alt+F4")
                if wait_until(lambda: len(self.reports("close")) >= attempt, 10):
                    break
            self.assertEqual(self.wait_report("close", attempt), [None] * attempt)
        time.sleep(1)
        self.assertEqual(len(self.reports("close")), 2)
        self.assertTrue(shell.alive())
        self.assertEqual(visible_windows("Mirvak POS"), [window])

    def test_window_state_written_at_exit_is_restored(self):
        shell = self.start("fullscreen")
        self.assertEqual(self.wait_report("fullscreen"), [True])
        window = self.main_window()
        # The app menu's Quit (Ctrl+Shift+Q) ends the process like the tray's.
        self.key(window, "ctrl+shift+q")
        code, _, err = shell.wait(30)
        self.assertEqual(code, 0, err)
        state_files = list(self.sandbox.config_home.glob("*/.window-state.json"))
        self.assertEqual(len(state_files), 1, list(self.sandbox.config_home.rglob("*")))
        saved = json.loads(state_files[0].read_text())["main"]
        self.assertIs(saved["fullscreen"], True)
        self.assertIs(saved["visible"], True)

        self.server.requests.clear()
        self.start("none")
        self.wait_report("ready")
        window = self.main_window()
        states = wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in subprocess.run(
            ["xprop", "-id", window, "_NET_WM_STATE"], capture_output=True, text=True).stdout, 20)
        self.assertTrue(states, "the window did not start full screen")

    def saved_main_window_state(self):
        state_files = list(self.sandbox.config_home.glob("*/.window-state.json"))
        self.assertEqual(len(state_files), 1, list(self.sandbox.config_home.rglob("*")))
        return json.loads(state_files[0].read_text())["main"]

    def test_sigterm_with_the_about_box_open_ends_the_process_and_saves_the_window_state(self):
        shell = self.start("none")
        self.wait_report("ready")
        self.open_about_box(self.main_window())
        self.assertTrue(shell.alive())

        os.kill(shell.proc.pid, signal.SIGTERM)
        code, _, err = shell.wait(30)
        self.assertEqual(code, 0, err)
        self.assertIn("asked to end; closing down", self.sandbox.log_text())
        self.assertIs(self.saved_main_window_state()["visible"], True)

    def test_the_about_box_stays_above_the_main_window_and_quit_works_while_it_is_open(self):
        shell = self.start("none")
        self.wait_report("ready")
        window = self.main_window()
        self.open_about_box(window)
        about = visible_windows("About Mirvak POS")[0]
        transient = subprocess.run(["xprop", "-id", about, "WM_TRANSIENT_FOR"], capture_output=True,
                                   text=True).stdout
        self.assertIn(hex(int(window)), transient)

        # The cashier clicks the till behind the box: the box stays above it, and Quit works.
        self.activate(window)

        def stacking():
            out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True,
                                 text=True).stdout
            return [int(w, 16) for w in out.split("#", 1)[-1].replace(",", " ").split()]
        order = stacking()
        self.assertLess(order.index(int(window)), order.index(int(about)), "the About box went under the window")
        self.key(window, "ctrl+shift+q")
        code, _, err = shell.wait(30)
        self.assertEqual(code, 0, err)

    def test_a_pos_page_that_does_not_load_says_why_and_reload_pos_loads_it_once_it_is_up(self):
        origin = closed_origin()
        port = int(origin.rsplit(":", 1)[1])
        url = f"{origin}/?mode=none"
        shell = Shell(self.sandbox, MIRVAK_POS_URL=url)
        self.shells.append(shell)
        failed = wait_until(lambda: f"window main: {url} did not load: " in self.sandbox.log_text(), 60)
        self.assertTrue(failed, self.sandbox.log_text())
        self.assertIn("Connection refused", self.sandbox.log_text())

        server = PageServer(PAGE, port=port)
        try:
            # The app menu's Reload POS (Ctrl+Shift+R) asks for the POS address again.
            window = self.main_window()
            # (The connectivity probe asks this server too, for its own path.)
            for _ in range(3):
                self.key(window, "ctrl+shift+r")
                if wait_until(lambda: "/?mode=none" in server.requests, 10):
                    break
            found = wait_until(lambda: any(p.startswith("/r/ready/") for p in server.requests), 60)
            self.assertTrue(found, f"{server.requests}\n{self.sandbox.log_text()}")
            self.assertNotIn("/r/error/", " ".join(server.requests))
            self.assertTrue(shell.alive())
        finally:
            server.close()

    def second_launch(self):
        second = self.start("none")
        code, _, err = second.wait(60)
        self.assertEqual(code, 0, err)

    def assert_tray_warning(self):
        self.assertIn("WARN mirvak_pos_desktop: system tray build failed: no system tray to hold the icon: "
                      "no StatusNotifier host on the session bus and no XEmbed system tray on the display",
                      self.sandbox.log_text())

    def test_an_autostart_launch_with_no_tray_warns_and_a_second_launch_shows_the_window(self):
        first = self.start("none", "--mirvak-autostart")
        self.wait_report("ready")
        self.assert_tray_warning()
        self.assertEqual(visible_windows("Mirvak POS"), [])

        self.second_launch()
        self.assertTrue(wait_until(lambda: window_ids("Mirvak POS", first.proc.pid), 20),
                        "the second launch left the window hidden")
        self.assertTrue(first.alive())

    def test_a_tray_that_comes_up_later_holds_the_window_until_it_goes(self):
        first = self.start("none", "--mirvak-autostart")
        self.wait_report("ready")
        self.assert_tray_warning()

        # A panel comes up after the POS: both icons (the configured one and ours) dock in it.
        tray = FakeTray(self.sandbox.root / "embedded")
        self.trays.append(tray)
        self.assertTrue(wait_until(lambda: tray.embedded() == 2, 20), f"embedded: {tray.embedded()}")
        self.second_launch()
        time.sleep(1.5)
        self.assertEqual(visible_windows("Mirvak POS"), [])

        # The panel goes: the next launch is the way back in.
        tray.stop()
        self.second_launch()
        self.assertTrue(wait_until(lambda: window_ids("Mirvak POS", first.proc.pid), 20),
                        "the launch after the tray went left the window hidden")

    def test_an_autostart_launch_shows_no_window(self):
        shell = self.start("none", "--mirvak-autostart")
        self.wait_report("ready")
        time.sleep(1.5)
        self.assertTrue(shell.alive())
        self.assertEqual(visible_windows("Mirvak POS"), [])
        self.assertIn("INFO mirvak_pos_desktop: launched via autostart — starting hidden in tray",
                      self.sandbox.log_text())


if __name__ == "__main__":
    unittest.main()
