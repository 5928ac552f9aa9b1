"""The mDNS advertisement against a real avahi-daemon, and the LAN server's rule on peer
addresses, inside a private network and mount namespace with only loopback up (run under
`unshare -n -m`): nothing leaves the machine."""

import os
import re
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
host-name=mirvak-test-host
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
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


class Helper:
    """The LAN task in a process of its own; its stdout lines are collected."""

    def __init__(self, env, restaurant=""):
        self.proc = subprocess.Popen([HELPER, DEVICE, restaurant], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []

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

    def set_restaurant(self, restaurant):
        self.proc.stdin.write("restaurant " + restaurant + "\n")
        self.proc.stdin.flush()
        if self.wait_for("RESTAURANT " + restaurant) is None:
            raise AssertionError("the helper did not take the restaurant: " + repr(self.lines))

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        rest = self.proc.stdout.read() or ""
        self.lines += [l for l in rest.splitlines() if l]


class MdnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "link", "set", "lo", "multicast", "on")
        # A default route on loopback gives the register a LAN address to publish.
        sh("ip", "route", "add", "default", "dev", "lo")
        # The daemon's pid file and socket go to a /run of this namespace only.
        sh("mount", "-t", "tmpfs", "tmpfs", "/run")
        os.makedirs("/run/avahi-daemon")
        cls.dir = tempfile.TemporaryDirectory()
        bus = os.path.join(cls.dir.name, "system_bus")
        with open(os.path.join(cls.dir.name, "bus.conf"), "w") as f:
            f.write(DBUS_CONFIG.format(path=bus))
        with open(os.path.join(cls.dir.name, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONFIG)
        cls.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus)
        cls.procs = []

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        cls.dir.cleanup()

    @classmethod
    def start_daemons(cls):
        if cls.procs:
            return
        cls.procs.append(subprocess.Popen(
            ["dbus-daemon", "--nofork", "--config-file=" + os.path.join(cls.dir.name, "bus.conf")],
            env=cls.env))
        bus = cls.env["DBUS_SYSTEM_BUS_ADDRESS"][len("unix:path="):]
        for _ in range(100):
            if os.path.exists(bus):
                break
            time.sleep(0.05)
        cls.procs.append(subprocess.Popen(
            ["avahi-daemon", "-f", os.path.join(cls.dir.name, "avahi.conf"), "--no-drop-root",
             "--no-chroot", "--no-rlimits"], env=cls.env))
        for _ in range(200):
            r = subprocess.run(["avahi-browse", "-a", "-t", "-p"], env=cls.env, capture_output=True, text=True)
            if r.returncode == 0:
                return
            time.sleep(0.1)
        raise AssertionError("avahi-daemon did not come up")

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
            resolved = []
            for _ in range(30):
                r = subprocess.run(["avahi-browse", "-r", "-t", "-p", "_mirvak-pos._tcp"], env=self.env,
                                   capture_output=True, text=True, timeout=30)
                resolved = [l for l in r.stdout.splitlines() if l.startswith("=")]
                if resolved:
                    break
                time.sleep(0.3)
            self.assertTrue(resolved, "nothing resolved")
            fields = [unescape(f) for f in resolved[0].split(";")]
            # =;iface;proto;name;type;domain;host;address;port;txt
            self.assertEqual(fields[3], "Mirvak Register 0f1e2d3c")
            self.assertEqual(fields[4], "_mirvak-pos._tcp")
            self.assertEqual(fields[5], "local")
            self.assertEqual(fields[6], "mirvak-register.local")
            self.assertEqual(fields[7], "127.0.0.1")
            self.assertEqual(fields[8], "4567")
            txt = sorted(t.strip('"') for t in fields[9].split(" "))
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
            r = subprocess.run(["avahi-browse", "-r", "-t", "-p", "_mirvak-pos._tcp"], env=self.env,
                               capture_output=True, text=True, timeout=30)
            again = [unescape(l) for l in r.stdout.splitlines() if l.startswith("=")]
            self.assertTrue(again, r.stdout)
            self.assertIn('"restaurant_id="', again[0])
            self.assertNotIn("rest-42", again[0])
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
