"""Network namespaces made by the tests: two namespaces joined by a veth
pair carrying IPv4 and IPv6, so that multicast DNS responders in one and
the bridge in the other talk over a real link and nowhere else."""

import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import time

_counter = itertools.count()


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, check=check)


def refusal():
    """Why namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is missing"
    probe = f"brantel-probe-{os.getpid()}"
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return "this machine refuses network namespaces: " + r.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


class Pair:
    """Namespaces A and B joined by veth va (in A) and vb (in B).

    A has 10.77.N.1/24 and fd77:N::1/64 on va, B has .2 and ::2 on vb.
    Processes started with start() are ended by close().
    """

    def __init__(self, ipv6_in_b=True):
        n = (os.getpid() + next(_counter)) % 200 + 1
        tag = f"{os.getpid() % 100000}x{next(_counter)}"
        self.a = f"brantel-a-{tag}"
        self.b = f"brantel-b-{tag}"
        self.va = f"va{tag}"[:15]
        self.vb = f"vb{tag}"[:15]
        self.addr_a4 = f"10.77.{n}.1"
        self.addr_b4 = f"10.77.{n}.2"
        self.addr_a6 = f"fd77:{n}::1"
        self.addr_b6 = f"fd77:{n}::2"
        self.procs = []
        self.dirs = []
        _ip("netns", "add", self.a)
        _ip("netns", "add", self.b)
        try:
            _ip("link", "add", self.va, "type", "veth", "peer", "name",
                self.vb)
            _ip("link", "set", self.va, "netns", self.a)
            _ip("link", "set", self.vb, "netns", self.b)
            for ns, dev, a4, a6 in ((self.a, self.va, self.addr_a4,
                                     self.addr_a6),
                                    (self.b, self.vb, self.addr_b4,
                                     self.addr_b6)):
                if ns == self.b and not ipv6_in_b:
                    self.sysctl(ns, "net.ipv6.conf.all.disable_ipv6", "1")
                    self.sysctl(ns, "net.ipv6.conf.default.disable_ipv6", "1")
                    self.sysctl(ns, f"net.ipv6.conf.{dev}.disable_ipv6", "1")
                else:
                    self.sysctl(ns, f"net.ipv6.conf.{dev}.accept_dad", "0")
                    _ip("-n", ns, "addr", "add", f"{a6}/64", "dev", dev,
                        "nodad")
                _ip("-n", ns, "addr", "add", f"{a4}/24", "dev", dev)
                _ip("-n", ns, "link", "set", dev, "up")
                _ip("-n", ns, "link", "set", "lo", "up")
        except Exception:
            self.close()
            raise

    def sysctl(self, ns, key, value):
        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw",
                        f"{key}={value}"], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)

    def argv(self, ns, argv):
        return ["ip", "netns", "exec", ns, *argv]

    def start(self, ns, argv, **kw):
        """Starts ARGV in namespace NS, in a process group of its own."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(self.argv(ns, argv), start_new_session=True,
                                **kw)
        self.procs.append(proc)
        return proc

    def tempdir(self):
        d = tempfile.mkdtemp(prefix="brantel-ns-")
        self.dirs.append(d)
        return d

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for proc in self.procs:
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        for stream in (p for proc in self.procs
                       for p in (proc.stdin, proc.stdout, proc.stderr) if p):
            stream.close()
        _ip("netns", "del", self.a, check=False)
        _ip("netns", "del", self.b, check=False)
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
