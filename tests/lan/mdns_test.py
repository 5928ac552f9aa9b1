"""The mDNS advertisement against a real avahi-daemon, and the LAN server's rule on peer
addresses, inside a private network and mount namespace with only loopback up (run under
`unshare -n -m`): nothing leaves the machine. Two registers on one network are two namespaces
of their own inside it, each with its daemon, joined by a veth pair."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HELPER = os.environ["MIRVAK_LAN_HELPER"]
DEVICE = "0f1e2d3c-4b5a-4697-8877-665544332211"

DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
"""


def unescape(text):
    """avahi-browse -p writes some bytes as backslash and three decimal digits."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


def sh(*args):
    subprocess.run(args, check=True)


def sh_env(env, *args):
    subprocess.run(args, check=True, env=env)


_run_is_private = False


def private_run():
    """The daemons' pid files and sockets go to a /run of this namespace only."""
    global _run_is_private
    if not _run_is_private:
        sh("mount", "-t", "tmpfs", "tmpfs", "/run")
        os.makedirs("/run/avahi-daemon")
        _run_is_private = True


def ended(proc, grace=0):
    """Waits `grace` seconds for the process to end, then terminates it."""
    try:
        proc.wait(grace)
        return
    except subprocess.TimeoutExpired:
        pass
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Lines:
    """A process whose stdout lines are collected; stop() closes its stdin and gives it
    `grace` seconds to end by itself."""

    def __init__(self, args, env, grace=0, stderr=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True,
                                     env=env)
        self.lines = []
        self.grace = grace

    def wait_for(self, fragment, timeout=15):
        os.set_blocking(self.proc.stdout.fileno(), False)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if line:
                self.lines.append(line.rstrip("\n"))
                if fragment in line:
                    return line.rstrip("\n")
            else:
                time.sleep(0.05)
        return None

    def stop(self):
        if self.proc.stdout.closed:
            return
        self.proc.stdin.close()
        ended(self.proc, self.grace)
        rest = self.proc.stdout.read() or ""
        self.proc.stdout.close()
        self.lines += [l for l in rest.splitlines() if l]


class Helper(Lines):
    """The LAN task in a process of its own, ended by closing its stdin."""

    def __init__(self, env, restaurant="", limits=(), device=DEVICE, prefix=()):
        super().__init__([*prefix, HELPER, device, restaurant, *limits], env, grace=10)

    def set_restaurant(self, restaurant):
        self.proc.stdin.write("restaurant " + restaurant + "\n")
        self.proc.stdin.flush()
        if self.wait_for("RESTAURANT " + restaurant) is None:
            raise AssertionError("the helper did not take the restaurant: " + repr(self.lines))


class Side:
    """One register's system bus and avahi-daemon. With `netns` the daemon runs in that
    namespace (mount and network) and uses `interface` there."""

    def __init__(self, folder, name, host, interface, netns=None):
        self.folder = folder
        self.name = name
        self.netns = netns
        self.bus = os.path.join(folder, name + "_bus")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.bus)
        with open(os.path.join(folder, name + "_bus.conf"), "w") as f:
            f.write(DBUS_CONFIG.format(path=self.bus))
        self.avahi_conf = os.path.join(folder, name + "_avahi.conf")
        with open(self.avahi_conf, "w") as f:
            f.write(AVAHI_CONFIG.format(host=host, interface=interface))
        self.bus_proc = None
        self.daemon = None

    def inside(self, *args):
        """The command run in this side's namespace."""
        return ["nsenter", "-t", str(self.netns.pid), "-n", "-m", "--", *args] if self.netns else list(args)

    def start(self):
        if self.bus_proc is None:
            self.bus_proc = subprocess.Popen(
                ["dbus-daemon", "--nofork", "--config-file=" + os.path.join(self.folder, self.name + "_bus.conf")],
                env=self.env)
            for _ in range(100):
                if os.path.exists(self.bus):
                    break
                time.sleep(0.05)
        self.start_daemon()

    def start_daemon(self):
        self.daemon = subprocess.Popen(self.inside("avahi-daemon", "-f", self.avahi_conf, "--no-drop-root",
                                                   "--no-chroot", "--no-rlimits"), env=self.env)
        for _ in range(200):
            r = subprocess.run(["avahi-browse", "-a", "-t", "-p"], env=self.env, capture_output=True, text=True)
            if r.returncode == 0:
                return
            time.sleep(0.1)
        raise AssertionError("avahi-daemon " + self.name + " did not come up")

    def stop_daemon(self):
        ended(self.daemon)

    def stop(self):
        for p in (self.daemon, self.bus_proc):
            if p is not None:
                ended(p)

    def resolved(self):
        """The resolved _mirvak-pos._tcp services this side sees:
        [iface, proto, name, type, domain, host, address, port, txt] each."""
        r = subprocess.run(["avahi-browse", "-r", "-t", "-p", "_mirvak-pos._tcp"], env=self.env,
                           capture_output=True, text=True, timeout=30)
        return [[unescape(f) for f in l.split(";")[1:]] for l in r.stdout.splitlines() if l.startswith("=")]

    def wait_resolved(self, name, timeout=20):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            seen = self.resolved()
            found = [s for s in seen if s[2] == name]
            if found:
                return found[0]
            time.sleep(0.2)
        raise AssertionError(self.name + " did not resolve " + repr(name) + ", saw " + repr(seen))

    def wait_none(self, timeout=20):
        """Until this side's daemon knows of no register."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["avahi-browse", "-c", "-p", "_mirvak-pos._tcp"], env=self.env,
                               capture_output=True, text=True, timeout=30)
            if not [l for l in r.stdout.splitlines() if l.startswith("+")]:
                return
            time.sleep(0.2)
        raise AssertionError(self.name + " still sees a register: " + r.stdout)


class MdnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "link", "set", "lo", "multicast", "on")
        # A default route on loopback gives the register a LAN address to publish.
        sh("ip", "route", "add", "default", "dev", "lo")
        private_run()
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        cls.side = Side(cls.dir.name, "local", "mirvak-test-host", "lo")
        cls.addClassCleanup(cls.side.stop)
        cls.env = cls.side.env

    @classmethod
    def start_daemons(cls):
        if cls.side.daemon is None:
            cls.side.start()

    def test_1_without_a_daemon_no_ready(self):
        env = dict(self.env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.dir.name, "nothing"))
        h = Helper(env)
        try:
            line = h.wait_for("mDNS advertise failed")
        finally:
            h.stop()
        self.assertEqual(line, "WARN mirvak_pos_desktop: mDNS advertise failed: mdns daemon init failed: "
                               "Daemon not running", h.lines)
        self.assertIn("INFO mirvak_pos_desktop::lan: LAN server listening on 127.0.0.1:4567", h.lines)
        self.assertFalse([l for l in h.lines if l.startswith("EVENT lan:ready")], h.lines)

    def test_2_advertised_and_resolved(self):
        self.start_daemons()
        h = Helper(self.env)
        try:
            ready = h.wait_for("EVENT lan:ready")
            self.assertEqual(ready, 'EVENT lan:ready {"address":"127.0.0.1:4567"}', h.lines)
            self.assertIn("INFO mirvak_pos_desktop::mdns: mDNS: advertised 'Mirvak Register 0f1e2d3c' on "
                          "127.0.0.1:4567 as _mirvak-pos._tcp.local.", h.lines)
            fields = self.side.wait_resolved("Mirvak Register 0f1e2d3c")
            # iface;proto;name;type;domain;host;address;port;txt
            self.assertEqual(fields[2], "Mirvak Register 0f1e2d3c")
            self.assertEqual(fields[3], "_mirvak-pos._tcp")
            self.assertEqual(fields[4], "local")
            self.assertEqual(fields[5], "mirvak-register.local")
            self.assertEqual(fields[6], "127.0.0.1")
            self.assertEqual(fields[7], "4567")
            txt = sorted(t.strip('"') for t in fields[8].split(" "))
            self.assertEqual(txt, sorted(['device_id=' + DEVICE, 'restaurant_id=', 'version=0.1.0',
                                          'api_path=/', 'health_path=/health']))

            # A restaurant set later reaches the health route at once, never the advertisement.
            h.set_restaurant("rest-42")
            with socket.create_connection(("127.0.0.1", 4567), timeout=10) as c:
                c.sendall(b"GET /health HTTP/1.1\r\nHost: till\r\nConnection: close\r\n\r\n")
                answer = b""
                while chunk := c.recv(4096):
                    answer += chunk
            self.assertIn(b'"restaurant_id":"rest-42"', answer)
            again = self.side.resolved()
            self.assertTrue(again)
            self.assertIn('"restaurant_id="', again[0][8])
            self.assertNotIn("rest-42", again[0][8])
        finally:
            h.stop()


class PeerTest(unittest.TestCase):
    """Peers speak to 127.0.0.1 from addresses given to this namespace's loopback, so each
    source address reaches the server as a real peer would."""

    SOURCES = [
        ("10.20.30.40", True),
        ("172.31.255.1", True),
        ("192.168.1.20", True),
        ("100.64.0.9", True),
        ("169.254.3.4", True),
        ("198.51.100.7", False),
        ("172.32.0.1", False),
        ("100.128.0.1", False),
    ]

    @classmethod
    def setUpClass(cls):
        sh("ip", "link", "set", "lo", "up")
        for address, _ in cls.SOURCES:
            sh("ip", "addr", "add", address + "/32", "dev", "lo")

    @staticmethod
    def get_health(source):
        """The answer's first line, or "" when the server closed without one."""
        with socket.socket() as c:
            c.settimeout(10)
            c.bind((source, 0))
            c.connect(("127.0.0.1", 4567))
            c.sendall(b"GET /health HTTP/1.1\r\nHost: till\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                try:
                    chunk = c.recv(4096)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n", 1)[0].decode()

    def test_only_local_network_peers_are_answered_and_others_are_named(self):
        h = Helper(dict(os.environ))
        try:
            self.assertIsNotNone(h.wait_for("LAN server listening"), h.lines)
            for source, answered in self.SOURCES:
                with self.subTest(source=source):
                    status = self.get_health(source)
                    if answered:
                        self.assertEqual(status, "HTTP/1.1 200 OK")
                    else:
                        self.assertEqual(status, "")
                        self.assertIsNotNone(h.wait_for("LAN connection from " + source + " refused"), h.lines)
        finally:
            h.stop()
        refused = [l for l in h.lines if "refused: not a local network address" in l]
        self.assertEqual(refused, ["WARN mirvak_pos_desktop::lan: LAN connection from " + s +
                                   " refused: not a local network address"
                                   for s, ok in self.SOURCES if not ok], h.lines)


class Netns:
    """A network and mount namespace of its own, with loopback up and a private
    /run/avahi-daemon, kept by a sleeping process."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["unshare", "-n", "-m", "sh", "-c",
             "mount -t tmpfs tmpfs /run/avahi-daemon && ip link set lo up && echo up && exec sleep 3600"],
            stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "up":
            raise AssertionError("the namespace did not come up")
        self.pid = self.proc.pid

    def run(self, *args):
        sh("nsenter", "-t", str(self.pid), "-n", "-m", "--", *args)

    def stop(self):
        ended(self.proc)


# GET /health every 0.1 s until stdin closes: "ok" for each answer, else what went wrong.
PROBER = r"""
import select, socket, sys
while not select.select([sys.stdin], [], [], 0.1)[0]:
    try:
        with socket.create_connection(("127.0.0.1", 4567), timeout=2) as c:
            c.settimeout(2)
            c.sendall(b"GET /health HTTP/1.1\r\nHost: till\r\nConnection: close\r\n\r\n")
            head = b""
            while b"\r\n" not in head and (chunk := c.recv(4096)):
                head += chunk
            status = head.split(b"\r\n", 1)[0]
        print("ok" if status == b"HTTP/1.1 200 OK" else "bad " + repr(status), flush=True)
    except OSError as e:
        print("failed " + repr(e), flush=True)
"""

ADVERTISED = "INFO mirvak_pos_desktop::mdns: mDNS: advertised '{}' on {}:4567 as _mirvak-pos._tcp.local."
READY = 'EVENT lan:ready {"address":"127.0.0.1:4567"}'


def mdns_lines(helper):
    """The helper's mDNS log lines and events, in order."""
    return [l for l in helper.lines if "mDNS" in l or l.startswith("EVENT")]


class TwoRegistersTest(unittest.TestCase):
    """Register A (the helper, in A's namespace, on A's daemon) and a second register on B's
    daemon, on one veth link."""

    A = "169.254.77.1"
    B = "169.254.77.2"
    NAME = "Mirvak Register 0f1e2d3c"
    OTHER = "b2b2b2b2-1c1c-4d4d-8e8e-3f3f3f3f3f3f"

    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when the set-up fails half-way.
        private_run()
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        cls.ns_a, cls.ns_b = Netns(), Netns()
        cls.addClassCleanup(cls.ns_a.stop)
        cls.addClassCleanup(cls.ns_b.stop)
        sh("ip", "link", "add", "a0", "type", "veth", "peer", "name", "b0")
        for ns, dev, address in ((cls.ns_a, "a0", cls.A), (cls.ns_b, "b0", cls.B)):
            sh("ip", "link", "set", dev, "netns", str(ns.pid))
            ns.run("ip", "addr", "add", address + "/24", "dev", dev)
            ns.run("ip", "link", "set", dev, "multicast", "on", "up")
            # The register's LAN address is the one on the link.
            ns.run("ip", "route", "add", "default", "dev", dev)
        cls.a = Side(cls.dir.name, "a", "till-a", "a0", cls.ns_a)
        cls.b = Side(cls.dir.name, "b", "till-b", "b0", cls.ns_b)
        for side in (cls.a, cls.b):
            cls.addClassCleanup(side.stop)
            side.start()

    def setUp(self):
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            p.stop()
        # Nothing of one test is left in the caches of the next.
        self.a.wait_none()
        self.b.wait_none()

    def helper(self, *limits, side=None, device=DEVICE):
        side = side or self.a
        h = Helper(side.env, limits=limits, device=device, prefix=side.inside())
        self.procs.append(h)
        return h

    def prober(self, helper):
        if not [l for l in helper.lines if "LAN server listening" in l]:
            self.assertIsNotNone(helper.wait_for("LAN server listening"), helper.lines)
        p = Lines(self.a.inside(sys.executable, "-c", PROBER), self.a.env, grace=10)
        self.procs.append(p)
        self.assertEqual(p.wait_for("ok"), "ok", p.lines)
        return p

    def publish_on_b(self, *args):
        # It tells on stderr.
        p = Lines(["avahi-publish", *args], self.b.env, stderr=subprocess.STDOUT)
        self.procs.append(p)
        self.assertIsNotNone(p.wait_for("Established"), p.lines)
        return p

    def assert_answered_throughout(self, prober):
        prober.stop()
        self.assertTrue(prober.lines)
        self.assertEqual([l for l in prober.lines if l != "ok"], [])

    def test_a_taken_host_name_is_replaced_and_ready_follows_the_confirmation(self):
        # The other till holds the fixed host name already.
        other = self.helper(side=self.b, device=self.OTHER)
        self.assertIsNotNone(other.wait_for("EVENT lan:ready"), other.lines)
        self.a.wait_resolved("Mirvak Register b2b2b2b2")
        h = self.helper()
        self.assertIsNotNone(h.wait_for("EVENT lan:ready"), h.lines)
        seen = self.b.wait_resolved(self.NAME)
        self.assertEqual(seen[5:8], ["mirvak-register-2.local", self.A, "4567"])
        self.assertEqual(self.a.wait_resolved("Mirvak Register b2b2b2b2")[5:7], ["mirvak-register.local", self.B])
        h.stop()
        self.assertEqual(mdns_lines(h), [
            "WARN mirvak_pos_desktop::mdns: mDNS: the host name 'mirvak-register.local' is taken on the network; "
            "trying 'mirvak-register-2.local'",
            ADVERTISED.format(self.NAME, self.A),
            READY])
        other.stop()
        self.assertEqual(mdns_lines(other), [ADVERTISED.format("Mirvak Register b2b2b2b2", self.B), READY])

    def test_b_taken_service_name_is_replaced(self):
        self.publish_on_b("-s", self.NAME, "_mirvak-pos._tcp", "4567")
        self.a.wait_resolved(self.NAME)
        h = self.helper()
        self.assertIsNotNone(h.wait_for("EVENT lan:ready"), h.lines)
        seen = self.b.wait_resolved(self.NAME + " #2")
        self.assertEqual(seen[5:8], ["mirvak-register.local", self.A, "4567"])
        h.stop()
        self.assertEqual(mdns_lines(h), [
            "WARN mirvak_pos_desktop::mdns: mDNS: the service name 'Mirvak Register 0f1e2d3c' is taken on the "
            "network; trying 'Mirvak Register 0f1e2d3c #2'",
            ADVERTISED.format(self.NAME + " #2", self.A),
            READY])

    def test_c_names_taken_beyond_the_renames_end_in_the_failure_path(self):
        for host in ("mirvak-register.local", "mirvak-register-2.local"):
            self.publish_on_b("-a", "-R", host, self.B)
        h = self.helper("30", "1")
        prober = self.prober(h)
        self.assertIsNotNone(h.wait_for("mDNS advertise failed"), h.lines)
        self.assert_answered_throughout(prober)
        h.stop()
        self.assertEqual(mdns_lines(h), [
            "WARN mirvak_pos_desktop::mdns: mDNS: the host name 'mirvak-register.local' is taken on the network; "
            "trying 'mirvak-register-2.local'",
            "WARN mirvak_pos_desktop: mDNS advertise failed: registering mdns service failed: the host name "
            "'mirvak-register-2.local' is taken on the network"])
        self.assertEqual([s for s in self.b.resolved() if s[2].startswith(self.NAME)], [])

    def test_d_a_responder_that_does_not_answer_ends_in_the_failure_path(self):
        os.kill(self.a.daemon.pid, signal.SIGSTOP)
        try:
            h = self.helper("2")
            prober = self.prober(h)
            line = h.wait_for("mDNS advertise failed")
        finally:
            os.kill(self.a.daemon.pid, signal.SIGCONT)
        self.assertEqual(line, "WARN mirvak_pos_desktop: mDNS advertise failed: mdns daemon init failed: "
                               "the responder did not answer within 2 s", h.lines)
        self.assert_answered_throughout(prober)
        # Answered late, the registration is withdrawn rather than kept behind the failure.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.assertEqual([s for s in self.b.resolved() if s[2].startswith(self.NAME)], [])
            time.sleep(0.2)
        h.stop()
        self.assertEqual(mdns_lines(h), [line])

    def test_e_after_the_responder_restarts_the_same_records_are_registered_again(self):
        h = self.helper()
        self.assertIsNotNone(h.wait_for("EVENT lan:ready"), h.lines)
        self.b.wait_resolved(self.NAME)
        prober = self.prober(h)
        self.a.stop_daemon()
        self.assertIsNotNone(h.wait_for("mDNS: the responder connection failed"), h.lines)
        # Gone from the network, so that finding it again means registered again.
        self.b.wait_none()
        self.a.start_daemon()
        self.assertIsNotNone(h.wait_for("mDNS: advertised"), h.lines)
        seen = self.b.wait_resolved(self.NAME)
        self.assertEqual(seen[5:8], ["mirvak-register.local", self.A, "4567"])
        self.assert_answered_throughout(prober)
        h.stop()
        self.assertEqual(mdns_lines(h), [
            ADVERTISED.format(self.NAME, self.A),
            READY,
            "WARN mirvak_pos_desktop::mdns: mDNS: the responder connection failed (Daemon connection failed); "
            "advertising again when it is back",
            ADVERTISED.format(self.NAME, self.A)])

    def test_f_the_machine_host_name_taken_leaves_the_service_standing(self):
        h = self.helper()
        self.assertIsNotNone(h.wait_for("EVENT lan:ready"), h.lines)
        watch = Lines(["avahi-browse", "-p", "_mirvak-pos._tcp"], self.b.env)
        self.procs.append(watch)
        self.assertIsNotNone(watch.wait_for("+;"), watch.lines)
        # A's responder takes B's machine name, finds it taken and moves on to another.
        self.addCleanup(subprocess.run, ["avahi-set-host-name", "till-a"], env=self.a.env, check=True)
        sh_env(self.a.env, "avahi-set-host-name", "till-b")
        self.assertIsNotNone(h.wait_for("the machine's host name is taken"), h.lines)
        # Until the responder runs again under its new name.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            r = subprocess.run(["avahi-resolve", "-4", "-n", "till-b-2.local"], env=self.b.env,
                               capture_output=True, text=True, timeout=30)
            if self.A in r.stdout:
                break
        self.assertIn(self.A, r.stdout, r.stderr)
        self.assertEqual(self.b.wait_resolved(self.NAME)[5:7], ["mirvak-register.local", self.A])
        watch.stop()
        self.assertEqual([l for l in watch.lines if not l.startswith("+;")], [])
        h.stop()
        self.assertEqual(mdns_lines(h), [
            ADVERTISED.format(self.NAME, self.A),
            READY,
            "INFO mirvak_pos_desktop::mdns: mDNS: the machine's host name is taken on the network; the responder "
            "takes another"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
