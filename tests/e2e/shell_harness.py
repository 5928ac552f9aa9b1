"""Helpers for tests that drive the real shell binary under the test display."""

import collections
import datetime
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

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

    def collect_output(self, keep=1 << 20):
        """Reads the shell's stdout and stderr from now on, keeping their last `keep` bytes in
        `output`: a long run must not fill a pipe that nobody reads, which would hold every
        thread and web process that writes to it. Not for use with wait()."""
        self.output = collections.deque()
        lock = threading.Lock()
        kept = [0]

        def pump(stream):
            for chunk in iter(lambda: stream.read1(65536), b""):
                with lock:
                    self.output.append(chunk)
                    kept[0] += len(chunk)
                    while kept[0] > keep and len(self.output) > 1:
                        kept[0] -= len(self.output.popleft())

        self._pumps = [threading.Thread(target=pump, args=(s,), daemon=True)
                       for s in (self.proc.stdout, self.proc.stderr)]
        for t in self._pumps:
            t.start()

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
        for t in getattr(self, "_pumps", ()):
            t.join(10)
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


# The page's side of a PageLink, run by a page that includes PageLink.script(). A heartbeat
# loop for each lane makes one cheap call after another and reports each answer (the server's
# answer to that report paces the next call), so a call waiting in one lane holds no other; and
# the call loop fetches the calls the test hands over and makes each on its own, so a slow one
# holds neither the heartbeat nor the rest.
_LINK_SCRIPT = """(() => {
  const origin = @ORIGIN@, page = @PAGE@, lanes = @BEATS@;
  const S = window.__shell;
  const send = (path, value) => fetch(origin + path + '?page=' + encodeURIComponent(page), {
    method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(value) });
  const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));
  const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
  window.__link = { report: (kind, value) => send('/report', { kind, value }), settle };
  for (const [lane, beats] of lanes) if (beats.length) (async () => {
    for (let n = 1; ; n++) {
      const [name, args] = beats[(n - 1) % beats.length];
      const t0 = performance.now();
      const r = await settle(S.invoke(name, args));
      try { await send('/beat', { lane, n, name, ok: r.ok, ms: performance.now() - t0 }); } catch (e) { await pause(200); }
    }
  })();
  (async () => {
    for (;;) {
      let calls;
      try {
        calls = await (await fetch(origin + '/next?page=' + encodeURIComponent(page), { cache: 'no-store' })).json();
      } catch (e) { await pause(200); continue; }
      for (const c of calls) {
        const t0 = performance.now();
        const run = c.script !== undefined ? Promise.resolve().then(() => (0, eval)(c.script)) : S.invoke(c.name, c.args);
        settle(run).then((r) => send('/result', { id: c.id, ms: performance.now() - t0, ...r }));
      }
    }
  })();
})();"""

# The page's heartbeat, by lane, each lane a loop of its own. "window": a call answered on the
# main thread, so its answer says that the window answers calls. "device": a drawer kick to a
# port where nobody listens; refused at once when its turn comes, but device calls run one at a
# time in call order, so it waits behind the device calls made before it (a print spending its
# connect time-out) and says that the device queue moves.
HEARTBEAT = {
    "window": (("app_info", {}),),
    "device": (("drawer_kick", {"config": {"transport": "tcp", "host": "127.0.0.1", "port": 9}}),),
}

# How long a heartbeat call of each lane may go unanswered before the watchdog calls it a stall.
# A device call waits by design behind one connect time-out (5 s) for each printer that does
# not answer (the loops use one); a call still waiting after four is held by something else.
STALL_AFTER = {"window": 5.0, "device": 20.0}


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A page that navigates or closes drops its open requests.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class PageLink:
    """The test's line to the shell's pages, a server on 127.0.0.1: it serves the pages, keeps
    what they report, hands them calls to make and takes their heartbeats (see Watchdog).

    A page takes part by including `script(page)`; `pages` maps a path to its HTML. Every
    answer allows any origin, so a page of another origin (a data: address) can report too."""

    def __init__(self, pages=None, pace=0.05):
        self.pages = dict(pages or {})
        self.reports = {}
        self.pace = pace
        self._cond = threading.Condition()
        self._queued = collections.defaultdict(list)
        self._results = {}
        self._next_id = 0
        # Not _cond: a waiter holding _cond asks the watchdog, which reads the beats.
        self._beat_lock = threading.Lock()
        self._beats = {}  # (page, lane) -> (last beat, monotonic time its answer went back)
        self.beat_counts = collections.Counter()  # page -> beats of its window lane
        # (page, lane) -> its recent beats as (monotonic time, page, beat)
        self.recent_beats = collections.defaultdict(lambda: collections.deque(maxlen=30))
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self, status, body=b"", kind="text/html; charset=utf-8"):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/next":
                    calls = outer._take_calls(urllib.parse.parse_qs(url.query).get("page", [""])[0])
                    self.answer(200, json.dumps(calls).encode(), "application/json")
                    return
                page = outer.pages.get(url.path)
                self.answer(200 if page else 404, (page or "not found").encode())

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                page = urllib.parse.parse_qs(url.query).get("page", [""])[0]
                value = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode())
                if url.path == "/beat":
                    # The pause paces the heartbeat; the next call follows this answer at once.
                    time.sleep(outer.pace)
                    self.answer(204)
                    outer._beat(page, value)
                    return
                with outer._cond:
                    if url.path == "/result":
                        outer._results[value.pop("id")] = value
                    else:
                        outer.reports[value["kind"]] = value["value"]
                    outer._cond.notify_all()
                self.answer(204)

            def log_message(self, *args):
                pass

        self.server = _QuietServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.url = self.origin + "/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def script(self, page="main", heartbeat=HEARTBEAT):
        """The page's part, for a <script> of its own. `heartbeat` maps a lane to the
        (name, args) calls it repeats in turn; an empty one keeps no heartbeat."""
        lanes = [[lane, [list(b) for b in beats]] for lane, beats in heartbeat.items()]
        return (_LINK_SCRIPT.replace("@ORIGIN@", json.dumps(self.origin)).replace("@PAGE@", json.dumps(page))
                .replace("@BEATS@", json.dumps(lanes)))

    def _beat(self, page, value):
        with self._beat_lock:
            now = time.monotonic()
            self._beats[(page, value["lane"])] = (value, now)
            if value["lane"] == "window":
                self.beat_counts[page] += 1
            self.recent_beats[(page, value["lane"])].append((now, page, value))
        with self._cond:
            self._cond.notify_all()

    def beats_seen(self):
        """The recent beats of every lane as (monotonic time, page, beat), oldest first."""
        with self._beat_lock:
            return sorted((b for lane in self.recent_beats.values() for b in lane), key=lambda b: b[0])

    def last_beat(self, page="main", lane="window"):
        """(the last beat of the page's lane, the monotonic time its answer went back) or None."""
        with self._beat_lock:
            return self._beats.get((page, lane))

    def _take_calls(self, page, wait=1.0):
        with self._cond:
            self._cond.wait_for(lambda: self._queued[page], wait)
            calls, self._queued[page] = self._queued[page], []
            return calls

    def submit(self, name, args=None, page="main", script=None):
        """Hands a call to the page and answers its id at once; `script` (a JavaScript
        expression the page evaluates) in place of a command."""
        with self._cond:
            self._next_id += 1
            call = {"id": self._next_id}
            if script is not None:
                call["script"] = script
            else:
                call.update(name=name, args={} if args is None else args)
            self._queued[page].append(call)
            self._cond.notify_all()
            return self._next_id

    def _wait(self, ready, timeout, watchdog, missing):
        """Waits under the lock until ready(); AssertionError with missing() at the deadline, or
        the watchdog's record once it has seen the shell stall."""
        deadline = time.monotonic() + timeout
        while not ready():
            if watchdog:
                watchdog.check()
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(missing())
            self._cond.wait(min(left, 0.2))

    def result(self, call_id, timeout=60.0, watchdog=None):
        """The page's {ok, v | e, ms} for a submitted call."""
        with self._cond:
            self._wait(lambda: call_id in self._results, timeout, watchdog,
                       lambda: f"call {call_id} got no answer within {timeout} s")
            return self._results.pop(call_id)

    def call(self, name, args=None, page="main", timeout=60.0, watchdog=None):
        return self.result(self.submit(name, args, page), timeout, watchdog)

    def wait_report(self, kind, timeout=60.0, watchdog=None):
        with self._cond:
            self._wait(lambda: kind in self.reports, timeout, watchdog,
                       lambda: f"no report {kind} within {timeout} s; have {sorted(self.reports)}")
            return self.reports[kind]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def child_processes(pid):
    """The processes whose parent is `pid` (the shell's WebKit processes), as (pid, name)."""
    out = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        if int(text[text.rindex(")") + 2:].split()[1]) == pid:
            out.append((int(stat.parent.name), text[text.index("(") + 1:text.rindex(")")]))
    return sorted(out)


def thread_stacks(pid, timeout=180):
    """Every thread's stack of a running process, from gdb, and the kernel's word on each
    thread (state, where it sleeps)."""
    kernel = []
    for task in sorted(pathlib.Path(f"/proc/{pid}/task").glob("*"), key=lambda p: int(p.name)):
        try:
            stat = (task / "stat").read_text()
            wchan = (task / "wchan").read_text()
            comm = (task / "comm").read_text().strip()
        except OSError:
            continue
        state = stat[stat.rindex(")") + 2:].split()[0]
        kernel.append(f"  {task.name} {comm!r} state {state} wchan {wchan or '-'}")
    try:
        # Arguments only for the main thread (gdb's thread 1): printing them costs most of the time.
        gdb = subprocess.run(
            ["gdb", "-nx", "-batch", "-p", str(pid), "-iex", "set debuginfod enabled off",
             "-ex", "set print frame-arguments presence", "-ex", "thread apply all bt",
             "-ex", "set print frame-arguments scalars", "-ex", "thread apply 1 bt"],
            capture_output=True, text=True, timeout=timeout)
        stacks = gdb.stdout + (("\n[gdb stderr]\n" + gdb.stderr) if gdb.returncode else "")
    except subprocess.TimeoutExpired:
        stacks = f"gdb gave no stacks within {timeout} s"
    return "threads as the kernel sees them:\n" + "\n".join(kernel) + "\n\n" + stacks


def main_thread_stack(stacks, pid):
    """The main thread's part (its LWP is the process id) of thread_stacks(), the last one
    given: the one with arguments."""
    found = "(no stack of the main thread in gdb's output)"
    for block in re.split(r"\n(?=Thread \d+ )|\n(?=\[Inferior )", stacks):
        if block.startswith("Thread ") and f"(LWP {pid})" in block.split("\n", 1)[0]:
            found = block.strip()
    return found


def short_frames(stack, width=220):
    """A stack with each frame cut to `width` characters: template frames run to thousands."""
    return "\n".join(line if len(line) <= width else line[:width] + " ..." for line in stack.splitlines())


class Stall:
    """What the watchdog recorded: `message` (what went unanswered and the main thread's
    stack) and `path`, the file with every thread's stack."""

    def __init__(self, message, path, stacks):
        self.message, self.path, self.stacks = message, path, stacks


class Watchdog:
    """Watches a page's heartbeat (PageLink) against one shell process, lane by lane. When a
    heartbeat call has gone unanswered for its lane's time in `stall_after` (STALL_AFTER by
    default) it records every thread's stack of the shell (gdb) in a file under `record_dir`
    (MIRVAK_WATCHDOG_DIR, else the working folder), once, and check() then fails the run with
    the main thread's stack. Each lane is armed by its first beat after the watchdog starts."""

    def __init__(self, link, shell, page="main", stall_after=None, record_dir=None):
        self.link, self.page = link, page
        self.stall_after = dict(STALL_AFTER, **(stall_after or {}))
        self.record_dir = pathlib.Path(record_dir or os.environ.get("MIRVAK_WATCHDOG_DIR") or os.getcwd())
        self.stall = None
        self.reported = False  # whether check() has raised the stall
        self.longest = {lane: 0.0 for lane in self.stall_after}  # the longest wait for an answer seen, in seconds
        self.notes = collections.deque(maxlen=200)  # (monotonic time, text): the test's timeline
        self.shell = shell
        # Held while the watchdog looks at the beats and while it records, so check() judges
        # only once a recording in progress is written.
        self._lock = threading.Lock()
        self._stopped = False
        self._since = {lane: link.last_beat(page, lane) for lane in self.stall_after}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.1):
            with self._lock:
                if self._stall_seen():
                    return

    def _stall_seen(self):
        """Looks at each lane as it is now; records the first stall. Called under the lock."""
        if self.stall:
            return True
        for lane, limit in self.stall_after.items():
            beat = self.link.last_beat(self.page, lane)
            if beat is None or beat is self._since[lane]:
                continue  # not armed until the lane beats for this shell
            waited = time.monotonic() - beat[1]
            self.longest[lane] = max(self.longest[lane], waited)
            if waited < limit:
                continue
            last = beat[0]
            what = (f"the {lane} heartbeat call after #{last['n']} ({last['name']}) of page {self.page} got no "
                    f"answer for {waited:.1f} s")
            if not self.shell.alive():
                self._record(f"{what}: the shell ended with {self.shell.proc.returncode}", None)
            else:
                self._record(what, self.shell.proc.pid)
            return True
        return False

    def note(self, text):
        """Adds a line to the timeline that a record carries (what the test did, and when)."""
        self.notes.append((time.monotonic(), text))

    def _timeline(self):
        now = time.monotonic()
        lines = [(t, f"test: {text}") for t, text in list(self.notes)]
        lines += [(t, f"beat {page} {b['lane']} #{b['n']} {b['name']} ok={b['ok']} in {b['ms']:.0f} ms")
                  for t, page, b in self.link.beats_seen()]
        return "\n".join(f"  {t - now:8.2f} s  {text}" for t, text in sorted(lines, key=lambda x: x[0]))

    def _record(self, what, pid):
        stamp = datetime.datetime.now().strftime("%Y%m%dT%H%M%S")
        path = self.record_dir / f"stall-{pid or 'gone'}-{stamp}.txt"
        # Where a call can wait besides the shell: the page's web process, the network process.
        processes = [(pid, "the shell")] + child_processes(pid) if pid else []
        stacks = {}

        def take(p):
            t0 = time.monotonic()
            stacks[p] = thread_stacks(p)
            stacks[p] = f"(taken in {time.monotonic() - t0:.1f} s)\n" + stacks[p]
        takers = [threading.Thread(target=take, args=(p,)) for p, _ in processes]
        for t in takers:
            t.start()
        for t in takers:
            t.join()
        if processes[1:]:
            what += "; its WebKit processes: " + ", ".join(f"{name} {p}" for p, name in processes[1:])
        elif pid:
            what += "; the shell has no WebKit process left"
        parts = [what, "timeline (seconds before the record):\n" + self._timeline()]
        parts += [f"{name}, {p}:\n" + stacks[p] for p, name in processes]
        path.write_text("\n\n".join(parts), encoding="utf-8")
        main = short_frames(main_thread_stack(stacks[pid], pid)) if pid else ""
        self.stall = Stall(f"{what}\nmain thread:\n{main}\nevery thread: {path}", path, stacks.get(pid, ""))

    def check(self):
        """Raises AssertionError with the record once a stall has been recorded. Judges the
        heartbeat as it is now (until stop(): as it was then), after any recording in progress."""
        with self._lock:
            if not self._stopped:
                self._stall_seen()
        if self.stall:
            self.reported = True
            raise AssertionError(self.stall.message)

    def stop(self):
        """Stops watching (before the shell is stopped on purpose), after one last look and any
        recording in progress; check() still reports what was seen until then."""
        self._stop.set()
        self._thread.join(240)
        with self._lock:
            self._stall_seen()
            self._stopped = True

    def summary(self):
        """The longest wait for a heartbeat answer in each lane, as a text."""
        return ", ".join(f"{lane} {waited:.2f} s" for lane, waited in self.longest.items())
