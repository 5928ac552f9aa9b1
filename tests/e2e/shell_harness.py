"""Helpers for tests that drive the real shell binary under the test display."""

import datetime
import http.server
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("MIRVAK_BINARY", "")
FAKE_TRAY = os.environ.get("MIRVAK_FAKE_TRAY", "")


def utc_today():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


class Sandbox:
    """Private HOME, XDG folders and data folder for one run of the shell."""

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="mirvak-e2e-"))
        self.home = self.root / "home"
        self.data_home = self.home / ".local" / "share"
        self.config_home = self.home / ".config"
        self.runtime = self.root / "runtime"
        self.data_dir = self.root / "data"
        for d in (self.home, self.data_home, self.config_home, self.runtime, self.data_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)

    def env(self, **extra):
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith("MIRVAK_") and not k.startswith("XDG_")
        }
        env.update(
            HOME=str(self.home),
            XDG_DATA_HOME=str(self.data_home),
            XDG_CONFIG_HOME=str(self.config_home),
            XDG_RUNTIME_DIR=str(self.runtime),
            MIRVAK_DATA_DIR=str(self.data_dir),
            MIRVAK_ERROR_BOX="stderr",
            MIRVAK_LOG="debug",
            NO_AT_BRIDGE="1",
        )
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    @property
    def log_dir(self):
        return self.data_home / "Mirvak" / "logs"

    @property
    def log_path(self):
        return self.log_dir / f"mirvak-pos-{utc_today()}.log"

    @property
    def db_path(self):
        return self.data_dir / "Mirvak POS" / "mirvak.db"

    def log_text(self):
        try:
            return self.log_path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Shell:
    """One running shell process."""

    def __init__(self, sandbox, args=(), **env):
        self.sandbox = sandbox
        self.proc = subprocess.Popen(
            [BINARY, *args],
            env=sandbox.env(**env),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )

    def wait(self, timeout):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


class FakeTray:
    """A stand-in system tray on the test display (an XEmbed tray manager, as a panel runs)."""

    def __init__(self, status_file):
        self.status_file = pathlib.Path(status_file)
        self.proc = subprocess.Popen([FAKE_TRAY, str(self.status_file)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def embedded(self):
        """Icons embedded now; None until the tray holds the display's tray selection."""
        try:
            return int(self.status_file.read_text())
        except (FileNotFoundError, ValueError):
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_until(predicate, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class PageServer:
    """Serves one HTML page on 127.0.0.1 (on `port`, else one the system picks) and records the
    paths asked for."""

    def __init__(self, html="<html><head><title>Test POS</title></head><body>till</body></html>", port=0):
        self.requests = []
        page = html.encode()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def window_ids(name, pid=None):
    """Visible X window ids whose title is exactly `name`, of one process when `pid` is given."""
    command = ["xdotool", "search", "--all", "--onlyvisible"]
    if pid is not None:
        command += ["--pid", str(pid)]
    command += ["--name", f"^{name}$"]
    result = subprocess.run(command, capture_output=True, text=True)
    return [line for line in result.stdout.split() if line]
