"""A private link with round-trip delay between two network namespaces.

    near (client) --veth-- [bridge - tap A] vde_switch --hub  (middle)
                           wirefilter -d: switch <-> tap B [bridge] --veth-- far (server)

wirefilter delays each direction by half the round trip; it runs on a plug of
its own (never through dpipe, which damages packets). The kernel here has no
netem, so this is the way to a delay. Everything lives in three namespaces
named after this process, and stop() removes them with what runs inside.

TCP keeps a namespace's stock buffers (here: receive up to 32 MiB, send up to
4 MiB, BBR), as on most servers, unless tcp_buf raises both ends' to that
many bytes.
"""

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Optional

NEAR_ADDRESS = "10.218.0.1"
FAR_ADDRESS = "10.218.0.2"
PACKAGES = ("vde-switch", "vde-wirefilter", "iputils-ping")


def missing_packages(packages=PACKAGES):
    missing = []
    for package in packages:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True).stdout
        if "install ok installed" not in status:
            missing.append(package)
    return missing


def sh(*args):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL)


class DelayedLink:
    def __init__(self, rtt_ms: float, work: Path, tcp_buf: Optional[int] = None):
        tag = f"kxb{os.getpid()}"
        self.near, self.middle, self.far = f"{tag}n", f"{tag}m", f"{tag}f"
        self.work = work
        self.rtt_ms = rtt_ms
        self.tcp_buf = tcp_buf
        self._made = []

    def start(self):
        for ns in (self.near, self.middle, self.far):
            sh("ip", "netns", "add", ns)
            self._made.append(ns)
            self.inside(ns, "ip", "link", "set", "lo", "up")
        m = self.middle
        sh("ip", "link", "add", "kn0", "netns", self.near, "type", "veth",
           "peer", "name", "kn1", "netns", m)
        sh("ip", "link", "add", "kf0", "netns", self.far, "type", "veth",
           "peer", "name", "kf1", "netns", m)
        for bridge, port in (("bra", "kn1"), ("brb", "kf1")):
            self.inside(m, "ip", "link", "add", bridge, "type", "bridge")
            self.inside(m, "ip", "link", "set", port, "master", bridge, "up")
            self.inside(m, "ip", "link", "set", bridge, "up")
        switch = self.work / "switch"
        log = open(self.work / "vde.log", "w")
        subprocess.run(["ip", "netns", "exec", m, "vde_switch", "--daemon", "--hub",
                        "--tap", "tapa", "--sock", str(switch)],
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        # wirefilter wants a console on its standard input; it never gets one.
        half = f"{self.rtt_ms / 2:g}"
        subprocess.run(["ip", "netns", "exec", m, "setsid", "-f", "sh", "-c",
                        f"sleep infinity | wirefilter -v {switch}:tap://tapb -d {half}"],
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        for tap, bridge in (("tapa", "bra"), ("tapb", "brb")):
            self._wait_for(m, tap)
            self.inside(m, "ip", "link", "set", tap, "master", bridge, "up")
        for ns, dev, address in ((self.near, "kn0", NEAR_ADDRESS), (self.far, "kf0", FAR_ADDRESS)):
            self.inside(ns, "ip", "addr", "add", f"{address}/24", "dev", dev)
            self.inside(ns, "ip", "link", "set", dev, "up")
            if self.tcp_buf:
                for name in ("net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem"):
                    self.inside(ns, "sysctl", "-q", "-w", f"{name}=4096 131072 {self.tcp_buf}")
        self._wait_for_ping()
        return self

    def inside(self, ns, *args):
        sh("ip", "netns", "exec", ns, *args)

    def _wait_for(self, ns, dev):
        deadline = time.monotonic() + 10
        while subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "show", dev],
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError(f"bench: {dev} did not appear; see {self.work}/vde.log")
            time.sleep(0.05)

    def _wait_for_ping(self):
        for _ in range(50):
            if subprocess.run(["ip", "netns", "exec", self.near, "ping", "-c", "1", "-W", "1",
                               FAR_ADDRESS], capture_output=True).returncode == 0:
                return
        raise RuntimeError("bench: the delayed link does not carry ping")

    def start_ping(self):
        """Pings the far side five times a second until stopped; see rtts()."""
        self._ping_log = open(self.work / "ping.log", "w")
        self._ping = subprocess.Popen(["ip", "netns", "exec", self.near, "ping", "-n", "-i", "0.2",
                                       FAR_ADDRESS], stdout=self._ping_log,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def rtts(self):
        """Round trips seen so far, in ms."""
        values = []
        for line in (self.work / "ping.log").read_text().splitlines():
            if " time=" in line:
                values.append(float(line.split(" time=")[1].split()[0]))
        return values

    def stop(self):
        ping = getattr(self, "_ping", None)
        if ping and ping.poll() is None:
            ping.terminate()
            ping.wait(timeout=10)
        for ns in reversed(self._made):
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL)
        self._made = []


def tcp_buffers(ns):
    """A namespace's TCP buffer limits and congestion control, for the record."""
    values = []
    for name in ("net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem", "net.ipv4.tcp_congestion_control"):
        values.append(subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-n", name],
                                     capture_output=True, text=True).stdout.split()[-1])
    return values
